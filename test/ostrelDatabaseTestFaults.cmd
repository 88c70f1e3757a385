# Analysers from the module's database: BAD:, whose sub record cannot
# bind, SPLIT:, whose reading's record cannot bind (and SOLO:, a reading's
# record on its own), SMALL:, whose spectrum ends below some partial
# pressures' masses, the smallest and largest NELM, and NELMs out of range.
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
epicsEnvSet("STREAM_PROTOCOL_PATH", "$(TOP)/db")

dbLoadRecords "$(TOP)/db/ostrel.db", "P=BAD:"
dbLoadRecords "ostrelDatabaseTestBadBinding.db", "P=BAD:"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=SPLIT:"
dbLoadRecords "ostrelDatabaseTestSplit.db", "P=SPLIT:"
dbLoadRecords "ostrelDatabaseTestSolo.db"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=SMALL:,NELM=30"

dbLoadRecords "$(TOP)/db/ostrel.db", "P=MIN:,NELM=2"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=MAX:,NELM=100001"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=NEG:,NELM=-5"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=ZERO:,NELM=0"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=ONE:,NELM=1"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=OVER:,NELM=100002"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=HUGE:,NELM=2000000000"

iocInit
