# ostrelAnalysisAccuracyTest's IOC: the example IOC's binary, its simulated
# analyser reading the mixture OSTREL_TEST_MIXTURE of the default gas
# library (1 % noise, a floor of 3e-13 Torr) through the instrument of
# OSTREL_TEST_INSTRUMENT (an ostrelSimulateInstrument line, or empty),
# fitted with every gas of the default library, and the test's tally records
# (OSTREL_TEST_DIR/OSTREL_TEST_RUN.db), counted once per sweep in the IOC.
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "$(TOP)/db")

dbLoadRecords "$(TOP)/db/ostrelSource.db", "P=RGA:"
dbLoadRecords "$(TOP)/db/ostrelCore.db", "P=RGA:,NELM=101,FIRST=gasesDone"
ostrelGasLibraryLoad("RGA:", "$(TOP)/db/ostrelGasLibrary.txt", "")
dbLoadRecords "$(TOP)/db/ostrelAnalysis.db", "P=RGA:,NELM=101"
dbLoadTemplate "$(TOP)/db/ostrelAnalysisGases.substitutions"
dbLoadRecords "$(OSTREL_TEST_DIR)/$(OSTREL_TEST_RUN).db", "P=RGA:"

ostrelSimulateMixture("RGA:", "$(TOP)/db/ostrelGasLibrary.txt", "$(OSTREL_TEST_MIXTURE)", 0.01, 3e-13, 7)
$(OSTREL_TEST_INSTRUMENT)
iocInit
ostrelSimulate "RGA:", 200000
