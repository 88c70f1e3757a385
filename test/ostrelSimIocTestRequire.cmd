# A start-up script that needs a module this IOC does not have: it says so
# and stops before its other commands run.
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
ostrelRequire "frobnicator"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=REQ:,NELM=11"
iocInit
