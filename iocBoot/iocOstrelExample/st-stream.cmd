#!../../bin/linux-x86_64/ostrelExample
# The example IOC reading an analyser over TCP through asyn and
# StreamDevice: ostrel-analyser (bin/<arch>/ostrel-analyser --port 4001),
# or an instrument that speaks its protocol (db/ostrelAnalyser.proto), at
# the address in OSTREL_ANALYSER (default 127.0.0.1:4001). Needs an IOC
# built with ASYN and STREAM in configure/RELEASE.

< envPaths
cd "${TOP}"

dbLoadDatabase "dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase

# The analyser's port; asyn connects again by itself when the link drops.
drvAsynIPPortConfigure("analyser", "$(OSTREL_ANALYSER=127.0.0.1:4001)", 0, 0, 0)
# For commissioning, asyn's trace of what goes over the line:
#asynSetTraceIOMask("analyser", 0, ESCAPE)
#asynSetTraceMask("analyser", 0, ERROR|DRIVER)
epicsEnvSet("STREAM_PROTOCOL_PATH", "${TOP}/db")

asSetSubstitutions("FEED='$(OSTREL_FEED_HOSTS=nobody.invalid)',TUNE='$(OSTREL_TUNE_HOSTS=nobody.invalid)'")
asSetFilename("${TOP}/db/ostrel.acf")
dbLoadRecords "db/ostrelAnalyser.db", "P=RGA:,PORT=analyser,ASG_INPUT=OSTREL_INPUT,ASG_CONFIG=OSTREL_CONFIG"
dbLoadRecords "db/ostrelCore.db", "P=RGA:,NELM=101,ASG_DERIVED=OSTREL_DERIVED,ASG_CONFIG=OSTREL_CONFIG"
dbLoadRecords "db/ostrelDefaultGases.db", "P=RGA:,ASG_DERIVED=OSTREL_DERIVED,ASG_CONFIG=OSTREL_CONFIG"

cd "${TOP}/iocBoot/${IOC}"
< autosave.cmd
iocInit
< autosaveStart.cmd

# Once the replies to the settings sent at start-up are in, count lines
# afresh; then start scanning, now that the records listen.
epicsThreadSleep 1
dbpf "RGA:lineCountsReset.PROC", "1"
dbpf "RGA:scanning", "1"
