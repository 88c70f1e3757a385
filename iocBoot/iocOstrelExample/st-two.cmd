#!../../bin/linux-x86_64/ostrelExample
# The example IOC with two analysers, RGA1: and RGA2:, loaded with
# dbLoadTemplate from twoAnalysers.substitutions. To watch them without
# hardware, type ostrelSimulate "RGA1:" (or "RGA2:") at the prompt.

< envPaths
cd "${TOP}"

dbLoadDatabase "dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
# StreamDevice, linked where RELEASE names it (for a site's other
# instruments; the analyser needs no protocol file), warns without a path.
epicsEnvSet("STREAM_PROTOCOL_PATH", "${TOP}/db")

asSetSubstitutions("FEED='$(OSTREL_FEED_HOSTS=nobody.invalid)',TUNE='$(OSTREL_TUNE_HOSTS=nobody.invalid)'")
asSetFilename("${TOP}/db/ostrel.acf")

cd "${TOP}/iocBoot/${IOC}"
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "${TOP}/db")
dbLoadTemplate "twoAnalysers.substitutions"

# The IOC's name: its save set and autosave's status PVs.
epicsEnvSet("OSTREL_IOC", "$(IOC)-two")
< autosave.cmd
iocInit
< autosaveStart.cmd
# The command that opens this IOC's display (docs/operating.md).
epicsEnvSet("OSTREL_DISPLAY", "phoebus -resource 'file:${TOP}/op/bob/ostrel.bob?P=RGA1:&IOC=$(OSTREL_IOC=$(IOC))'")
epicsEnvShow("OSTREL_DISPLAY")
epicsEnvSet("OSTREL_DISPLAY", "phoebus -resource 'file:${TOP}/op/bob/ostrel.bob?P=RGA2:&IOC=$(OSTREL_IOC=$(IOC))'")
epicsEnvShow("OSTREL_DISPLAY")
