#!../../bin/linux-x86_64/ostrelExample
# The example IOC reading an analyser sweep by sweep: the IOC asks for a
# sweep ("SWEEP?"), the analyser replies with one line holding the whole
# sweep, and the module's driver (libOstrelAnalyser, over asyn) feeds its
# readings to the core one by one in the order of the sweep. The analyser:
# ostrel-analyser (bin/<arch>/ostrel-analyser --port 4001 --dialect sweep),
# or an instrument that speaks its protocol, at the address in
# OSTREL_ANALYSER (default 127.0.0.1:4001). Needs an IOC built with ASYN in
# configure/RELEASE. For a serial line, use drvAsynSerialPortConfigure and
# asynSetOption for "analyserLine" instead.

< envPaths
cd "${TOP}"

dbLoadDatabase "dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
# Without asyn this script says so and stops.
ostrelRequire "asyn"

# The line; asyn connects again by itself when it drops.
drvAsynIPPortConfigure("analyserLine", "$(OSTREL_ANALYSER=127.0.0.1:4001)", 0, 0, 0)
# For commissioning, asyn's trace of what goes over the line:
#asynSetTraceIOMask("analyserLine", 0, ESCAPE)
#asynSetTraceMask("analyserLine", 0, ERROR|DRIVER)
# The driver: the next sweep is asked for once the last is fed, or every
# RGA:sweepPeriod seconds.
ostrelAnalyserConfigure("analyser", "analyserLine", "RGA:", "sweep")

asSetSubstitutions("FEED='$(OSTREL_FEED_HOSTS=nobody.invalid)',TUNE='$(OSTREL_TUNE_HOSTS=nobody.invalid)',CONTROL='$(OSTREL_CONTROL_HOSTS=nobody.invalid)'")
asSetFilename("${TOP}/db/ostrel.acf")
dbLoadRecords "db/ostrelAnalyser.db", "P=RGA:,PORT=analyser,LINE=analyserLine,ASG_CONTROL=OSTREL_CONTROL,ASG_DERIVED=OSTREL_DERIVED,ASG_TUNE=OSTREL_TUNE,ASG_CONFIG=OSTREL_CONFIG"
dbLoadRecords "db/ostrelCore.db", "P=RGA:,NELM=101,CONNECTED='RGA:analyserConnected CP',ASG_DERIVED=OSTREL_DERIVED,ASG_TUNE=OSTREL_TUNE,ASG_CONFIG=OSTREL_CONFIG"
dbLoadRecords "db/ostrelDefaultGases.db", "P=RGA:,ASG_DERIVED=OSTREL_DERIVED,ASG_TUNE=OSTREL_TUNE,ASG_CONFIG=OSTREL_CONFIG"

cd "${TOP}/iocBoot/${IOC}"
# The IOC's name: its save set and autosave's status PVs.
epicsEnvSet("OSTREL_IOC", "$(IOC)-sweep")
< autosave.cmd
iocInit
< autosaveStart.cmd
# The command that opens this IOC's display (docs/operating.md).
epicsEnvSet("OSTREL_DISPLAY", "phoebus -resource 'file:${TOP}/op/bob/ostrel.bob?P=RGA:&IOC=$(OSTREL_IOC=$(IOC))'")
epicsEnvShow("OSTREL_DISPLAY")

# Start asking for sweeps.
dbpf "RGA:scanning", "1"
