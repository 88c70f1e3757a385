#!../../bin/linux-x86_64/ostrelExample
# Example IOC on EPICS Base 3.14.12 or 3.15. On 7.0 run st-7.0.cmd instead.

< envPaths
cd "${TOP}"

dbLoadDatabase "dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase

dbLoadRecords "db/ostrel.db", "P=RGA:,NELM=101"

cd "${TOP}/iocBoot/${IOC}"
iocInit
