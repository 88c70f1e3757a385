#!../../bin/linux-x86_64/ostrelExample
# The example IOC with the simulated analyser (as st-sim.cmd, reading a
# mixture of the gas library's gases) and the gas composition of each
# sweep: the default gas library, every gas of it fitted, the results and
# indicators (RGA:fitStatus, RGA:airLeak, ...) and one pair of records per
# gas (RGA:fitN2, RGA:fitN2Fraction, ...); ostrelComposition.bob shows them.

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

# The analysis: the gas library and the gases to fit (empty: all), then its
# records after the core's, then one line per fitted gas.
ostrelGasLibraryLoad("RGA:", "${TOP}/db/ostrelGasLibrary.txt", "")
dbLoadRecords "db/ostrelAnalysis.db", "P=RGA:,NELM=101,ASG_DERIVED=OSTREL_DERIVED,ASG_TUNE=OSTREL_TUNE,ASG_CONFIG=OSTREL_CONFIG"
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "${TOP}/db")
dbLoadTemplate "db/ostrelAnalysisGases.substitutions"
# The calibration: its records, and the files it writes (the calibrated
# library, in force from the next start on once it exists, and the
# background), in a folder of the site's (OSTREL_CALIBRATION_DIR, which
# must exist; by default calibration/ here).
dbLoadRecords "db/ostrelCalibration.db", "P=RGA:,ASG_DERIVED=OSTREL_DERIVED,ASG_TUNE=OSTREL_TUNE,ASG_CONFIG=OSTREL_CONFIG"
epicsEnvSet("OSTREL_CALIBRATION_DIR", "$(OSTREL_CALIBRATION_DIR=${TOP}/iocBoot/${IOC}/calibration)")
ostrelCalibrationFiles("RGA:", "$(OSTREL_CALIBRATION_DIR)/gasLibrary.txt", "$(OSTREL_CALIBRATION_DIR)/background.txt")

cd "${TOP}/iocBoot/${IOC}"
# The IOC's name: its save set and autosave's status PVs.
epicsEnvSet("OSTREL_IOC", "$(IOC)-analysis")
< autosave.cmd
iocInit
< autosaveStart.cmd
# The command that opens this IOC's display (docs/operating.md).
epicsEnvSet("OSTREL_DISPLAY", "phoebus -resource 'file:${TOP}/op/bob/ostrel.bob?P=RGA:&IOC=$(OSTREL_IOC=$(IOC))'")
epicsEnvShow("OSTREL_DISPLAY")

# The simulated analyser reads a mixture of the library's gases, an unbaked
# chamber with an air leak: water, H2, CO, CO2 and air (see RGA:airLeak).
ostrelSimulateMixture("RGA:", "${TOP}/db/ostrelGasLibrary.txt", "H2O=6e-9 H2=1e-9 CO=2e-10 CO2=2e-10 N2=7.8e-10 O2=2.1e-10 Ar=9.3e-12", 0.01, 3e-13, 1)
# Its instrument differs from the library as a real analyser's does:
# fragments 10 to 30 % off, transmission falling 0.1 % per amu, a baseline.
ostrelSimulateInstrument("RGA:", 0.1, 0.3, 0.001, 1e-13, 7)
ostrelSimulate "RGA:", 100
