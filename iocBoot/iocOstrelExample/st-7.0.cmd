#!../../bin/linux-x86_64/ostrelExample
# Example IOC on EPICS Base 7.0: the spectrum starts with one element so the
# sub record's read of INPC does not stop it before the first reading.

< envPaths
cd "${TOP}"

dbLoadDatabase "dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase

dbLoadRecords "db/ostrel.db", "P=RGA:,NELM=101,WF_INP=[1e-14]"

cd "${TOP}/iocBoot/${IOC}"
iocInit
