# The module's database for the freshness tests: RGA: fed by hand, whose
# connection is TEST:connected, with a short STALE; BIG:, NELM 1001, fed
# by the simulator with sweeps longer than its STALE.
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
epicsEnvSet("STREAM_PROTOCOL_PATH", "$(TOP)/db")

dbLoadRecords "ostrelFreshnessTest.db"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=RGA:,NELM=50,STALE=2,CONNECTED='TEST:connected CP'"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=BIG:,NELM=1001,STALE=$(OSTREL_BIG_STALE=2)"
dbLoadRecords "ostrelAlarmTestStep.db"

iocInit
