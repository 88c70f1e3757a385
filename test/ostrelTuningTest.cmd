# The module's database as st.cmd loads it, rules file included, for the
# tuning test: this host (OSTREL_TUNE_HOSTS) tunes and does not feed; the
# simulated analyser feeds RGA: in the IOC, NELM 50 at 500 readings a
# second (ten sweeps a second), STALE 2; TEST:connected is its connection.
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
epicsEnvSet("STREAM_PROTOCOL_PATH", "$(TOP)/db")

asSetSubstitutions("FEED='nobody.invalid',TUNE='$(OSTREL_TUNE_HOSTS=nobody.invalid)'")
asSetFilename("$(TOP)/db/ostrel.acf")
dbLoadRecords "ostrelFreshnessTest.db"
dbLoadRecords "$(TOP)/db/ostrel.db", "P=RGA:,NELM=50,STALE=2,CONNECTED='TEST:connected CP',ASG_INPUT=OSTREL_INPUT,ASG_DERIVED=OSTREL_DERIVED,ASG_TUNE=OSTREL_TUNE,ASG_CONFIG=OSTREL_CONFIG"
dbLoadRecords "ostrelAlarmTestStep.db"

iocInit
# A disabled mass record reads INVALID, as a failed device leaves it.
dbpf "RGA:mass.DISS", "INVALID"
ostrelSimulate "RGA:", 500
