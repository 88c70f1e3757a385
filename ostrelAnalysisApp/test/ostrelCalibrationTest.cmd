# ostrelCalibrationTest's IOC: the example IOC's binary, its simulated
# analyser an instrument that differs from the default library
# (OSTREL_TEST_DIR/instrument.gases) reading OSTREL_TEST_MIXTURE (1 %
# noise, a floor of 3e-13 Torr), fitted with every gas of the default
# library or of the calibrated one once it exists, the calibration's
# records and files (the reference read through OSTREL_TEST_REFERENCE when
# the test gives one), and the test's tally records with a gauge.
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "$(TOP)/db")

dbLoadRecords "$(TOP)/db/ostrelSource.db", "P=RGA:"
dbLoadRecords "$(TOP)/db/ostrelCore.db", "P=RGA:,NELM=101,FIRST=gasesDone"
ostrelGasLibraryLoad("RGA:", "$(TOP)/db/ostrelGasLibrary.txt", "")
dbLoadRecords "$(TOP)/db/ostrelAnalysis.db", "P=RGA:,NELM=101"
dbLoadTemplate "$(TOP)/db/ostrelAnalysisGases.substitutions"
dbLoadRecords "$(TOP)/db/ostrelCalibration.db", "P=RGA:,REFERENCE='$(OSTREL_TEST_REFERENCE=0)',REFERENCE_MODE=$(OSTREL_TEST_REFERENCE_MODE=supervisory)"
ostrelCalibrationFiles("RGA:", "$(OSTREL_TEST_DIR)/cal/gasLibrary.txt", "$(OSTREL_TEST_DIR)/cal/background.txt")
dbLoadRecords "$(OSTREL_TEST_DIR)/ostrelCalibrationTally.db", "P=RGA:"

ostrelSimulateMixture("RGA:", "$(OSTREL_TEST_DIR)/instrument.gases", "$(OSTREL_TEST_MIXTURE)", 0.01, 3e-13, 7)
# A baseline of 1e-13 Torr under every mass, the instrument's patterns as
# its file has them.
ostrelSimulateInstrument("RGA:", 0, 0, 0, 1e-13, 7)
iocInit
ostrelSimulate "RGA:", 100000
