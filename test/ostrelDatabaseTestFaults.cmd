# Two analysers from the module's database: BAD:, whose sub record cannot
# bind, and SMALL:, whose spectrum ends below some partial pressures' masses.
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
epicsEnvSet("STREAM_PROTOCOL_PATH", "$(TOP)/db")

dbLoadRecords "$(TOP)/db/ostrel.db", "P=BAD:"
dbLoadRecords "ostrelDatabaseTestBadBinding.db", "P=BAD:"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=SMALL:,NELM=30"

iocInit
