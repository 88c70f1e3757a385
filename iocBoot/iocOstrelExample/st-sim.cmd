#!../../bin/linux-x86_64/ostrelExample
# The example IOC with a simulated analyser in place of an instrument: it
# sweeps masses 0 to 100 endlessly, writing RGA:mass and RGA:pressure 100
# times a second (about one sweep a second). Give another rate as the
# second argument of ostrelSimulate; ostrelSimulateStop "RGA:" stops it.

< envPaths
cd "${TOP}"

dbLoadDatabase "dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
# StreamDevice, linked where RELEASE names it (for a site's other
# instruments; the analyser needs no protocol file), warns without a path.
epicsEnvSet("STREAM_PROTOCOL_PATH", "${TOP}/db")

asSetSubstitutions("FEED='$(OSTREL_FEED_HOSTS=nobody.invalid)',TUNE='$(OSTREL_TUNE_HOSTS=nobody.invalid)'")
asSetFilename("${TOP}/db/ostrel.acf")
dbLoadRecords "db/ostrel.db", "P=RGA:,NELM=101,ASG_INPUT=OSTREL_INPUT,ASG_DERIVED=OSTREL_DERIVED,ASG_TUNE=OSTREL_TUNE,ASG_CONFIG=OSTREL_CONFIG"

cd "${TOP}/iocBoot/${IOC}"
# The IOC's name: its save set and autosave's status PVs.
epicsEnvSet("OSTREL_IOC", "$(IOC)-sim")
< autosave.cmd
iocInit
< autosaveStart.cmd
# The command that opens this IOC's display (docs/operating.md).
epicsEnvSet("OSTREL_DISPLAY", "phoebus -resource 'file:${TOP}/op/bob/ostrel.bob?P=RGA:&IOC=$(OSTREL_IOC=$(IOC))'")
epicsEnvShow("OSTREL_DISPLAY")

ostrelSimulate "RGA:", 100
