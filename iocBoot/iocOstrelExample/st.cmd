#!../../bin/linux-x86_64/ostrelExample
# The example IOC: one analyser, RGA:, fed by Channel Access (caput the
# mass, then the pressure). The same script serves EPICS 3.14, 3.15 and 7.0.

< envPaths
cd "${TOP}"

dbLoadDatabase "dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase

dbLoadRecords "db/ostrel.db", "P=RGA:,NELM=101"

cd "${TOP}/iocBoot/${IOC}"
iocInit
