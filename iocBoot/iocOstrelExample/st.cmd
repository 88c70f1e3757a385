#!../../bin/linux-x86_64/ostrelExample
# The example IOC: one analyser, RGA:, fed by Channel Access (caput the
# mass, then the pressure). The same script serves EPICS 3.14, 3.15 and 7.0.
# Hosts in OSTREL_FEED_HOSTS may feed it, hosts in OSTREL_TUNE_HOSTS tune
# its alarms (db/ostrel.acf).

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
< autosave.cmd
iocInit
< autosaveStart.cmd
# The command that opens this IOC's display (docs/operating.md).
epicsEnvSet("OSTREL_DISPLAY", "phoebus -resource 'file:${TOP}/op/bob/ostrel.bob?P=RGA:&IOC=$(OSTREL_IOC=$(IOC))'")
epicsEnvShow("OSTREL_DISPLAY")
