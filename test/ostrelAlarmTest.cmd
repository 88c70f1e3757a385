# The module's database in an IOC that loads no rules file, with a short
# STALE: RGA: as an IOC loads it, BAD: whose sub record cannot bind, and
# LOST: whose trace link names a record that does not exist.
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
epicsEnvSet("STREAM_PROTOCOL_PATH", "$(TOP)/db")

dbLoadRecords "$(TOP)/db/ostrel.db", "P=RGA:,NELM=50,STALE=2"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=BAD:,NELM=50,STALE=2"
dbLoadRecords "ostrelAlarmTestLinks.db", "P=BAD:,INPC=BAD:mass NPP,INPF=BAD:trace NPP"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=LOST:,NELM=50,STALE=2"
dbLoadRecords "ostrelAlarmTestLinks.db", "P=LOST:,INPC=LOST:spectrum NPP,INPF=LOST:noSuchTrace NPP"

dbLoadRecords "ostrelAlarmTestStep.db"

iocInit
