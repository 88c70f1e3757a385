#!../../bin/linux-x86_64/ostrelExample
# The example IOC reading an analyser over TCP through the driver (as
# st-stream.cmd), with the gas composition of each sweep and its
# calibration (as st-analysis.cmd): the operator's walk-through of
# docs/analysis.md. The analyser: ostrel-analyser as an instrument that
# differs from the library, e.g.
#   bin/<arch>/ostrel-analyser --port 4001 --library db/ostrelGasLibrary.txt \
#       --mixture-file chamber.mixture --fragments 0.1:0.3 \
#       --transmission 0.001 --baseline 1e-13 --instrument-seed 7
# (a pure gas admitted by writing its mixture into the file and sending
# the emulator SIGHUP), or a real analyser that speaks the protocol, at
# OSTREL_ANALYSER (default 127.0.0.1:4001). Needs an IOC built with ASYN.

< envPaths
cd "${TOP}"

dbLoadDatabase "dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
# Without asyn this script says so and stops.
ostrelRequire "asyn"

drvAsynIPPortConfigure("analyserLine", "$(OSTREL_ANALYSER=127.0.0.1:4001)", 0, 0, 0)
ostrelAnalyserConfigure("analyser", "analyserLine", "RGA:", "stream")

asSetSubstitutions("FEED='$(OSTREL_FEED_HOSTS=nobody.invalid)',TUNE='$(OSTREL_TUNE_HOSTS=nobody.invalid)',CONTROL='$(OSTREL_CONTROL_HOSTS=nobody.invalid)'")
asSetFilename("${TOP}/db/ostrel.acf")
dbLoadRecords "db/ostrelAnalyser.db", "P=RGA:,PORT=analyser,LINE=analyserLine,ASG_CONTROL=OSTREL_CONTROL,ASG_DERIVED=OSTREL_DERIVED,ASG_TUNE=OSTREL_TUNE,ASG_CONFIG=OSTREL_CONFIG"
dbLoadRecords "db/ostrelCore.db", "P=RGA:,NELM=101,FIRST=gasesDone,CONNECTED='RGA:analyserConnected CP',ASG_DERIVED=OSTREL_DERIVED,ASG_TUNE=OSTREL_TUNE,ASG_CONFIG=OSTREL_CONFIG"

# The analysis: the gas library and the gases to fit (empty: all), its
# records after the core's, one line per fitted gas; the calibration's
# records and its files (in OSTREL_CALIBRATION_DIR, by default
# calibration-tcp/ here: a folder of this IOC's own).
ostrelGasLibraryLoad("RGA:", "${TOP}/db/ostrelGasLibrary.txt", "")
dbLoadRecords "db/ostrelAnalysis.db", "P=RGA:,NELM=101,ASG_DERIVED=OSTREL_DERIVED,ASG_TUNE=OSTREL_TUNE,ASG_CONFIG=OSTREL_CONFIG"
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "${TOP}/db")
dbLoadTemplate "db/ostrelAnalysisGases.substitutions"
dbLoadRecords "db/ostrelCalibration.db", "P=RGA:,ASG_DERIVED=OSTREL_DERIVED,ASG_TUNE=OSTREL_TUNE,ASG_CONFIG=OSTREL_CONFIG"
epicsEnvSet("OSTREL_CALIBRATION_DIR", "$(OSTREL_CALIBRATION_DIR=${TOP}/iocBoot/${IOC}/calibration-tcp)")
ostrelCalibrationFiles("RGA:", "$(OSTREL_CALIBRATION_DIR)/gasLibrary.txt", "$(OSTREL_CALIBRATION_DIR)/background.txt")

cd "${TOP}/iocBoot/${IOC}"
# The IOC's name: its save set and autosave's status PVs.
epicsEnvSet("OSTREL_IOC", "$(IOC)-analysis-tcp")
< autosave.cmd
iocInit
< autosaveStart.cmd
# The command that opens this IOC's display (docs/operating.md).
epicsEnvSet("OSTREL_DISPLAY", "phoebus -resource 'file:${TOP}/op/bob/ostrel.bob?P=RGA:&IOC=$(OSTREL_IOC=$(IOC))'")
epicsEnvShow("OSTREL_DISPLAY")

# Start scanning: the reader takes every line from here on.
dbpf "RGA:scanning", "1"
