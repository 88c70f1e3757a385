# ostrelAnalysisIocTest's IOC: the example IOC's binary with one analyser
# whose analysis works (RGA:, six gases of the default library, sweeps
# stale after 3 s), analysers whose gas library is refused (BAD1: to BAD9:,
# the files written by the test into OSTREL_TEST_DIR), one with no library
# (NOLIB:), one whose analysis never runs (UNWIRED:), one read by the simulated
# analyser (SIM:), a per-gas record of a gas not fitted (RGA:fitXe) and one
# whose INP has a typo (RGA:fitN2Typo).
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "$(TOP)/db")

dbLoadRecords "$(TOP)/db/ostrelSource.db", "P=RGA:"
dbLoadRecords "$(TOP)/db/ostrelCore.db", "P=RGA:,NELM=101,STALE=3,FIRST=gasesDone"
ostrelGasLibraryLoad("RGA:", "$(TOP)/db/ostrelGasLibrary.txt", "H2 H2O N2 O2 Ar CO2")
dbLoadRecords "$(TOP)/db/ostrelAnalysis.db", "P=RGA:,NELM=101,FIRST_FIT=fitH2"
dbLoadTemplate "ostrelAnalysisIocTestGases.substitutions"
# A typo in a per-gas record's INP word, and a second library for RGA:.
dbLoadRecords "./ostrelAnalysisIocTestTypo.db", "P=RGA:"
ostrelGasLibraryLoad("RGA:", "$(TOP)/db/ostrelGasLibrary.txt", "N2")

dbLoadTemplate "ostrelAnalysisIocTestBad.substitutions"
ostrelGasLibraryLoad("BAD1:", "$(OSTREL_TEST_DIR)/bad1.gases", "")
ostrelGasLibraryLoad("BAD2:", "$(OSTREL_TEST_DIR)/bad2.gases", "")
ostrelGasLibraryLoad("BAD3:", "$(OSTREL_TEST_DIR)/bad3.gases", "")
ostrelGasLibraryLoad("BAD4:", "$(OSTREL_TEST_DIR)/bad4.gases", "")
ostrelGasLibraryLoad("BAD5:", "$(OSTREL_TEST_DIR)/bad5.gases", "")
ostrelGasLibraryLoad("BAD6:", "$(OSTREL_TEST_DIR)/bad6.gases", "")
ostrelGasLibraryLoad("BAD7:", "$(OSTREL_TEST_DIR)/bad7.gases", "")
ostrelGasLibraryLoad("BAD8:", "$(OSTREL_TEST_DIR)/bad8.gases", "N2 Xe")
ostrelGasLibraryLoad("BAD9:", "$(OSTREL_TEST_DIR)/bad9.gases", "")

# A sound library, but the core loaded without FIRST=gasesDone and no gas
# records: nothing processes UNWIRED:gasesDone.
dbLoadRecords "$(TOP)/db/ostrelSource.db", "P=UNWIRED:"
dbLoadRecords "$(TOP)/db/ostrelCore.db", "P=UNWIRED:"
ostrelGasLibraryLoad("UNWIRED:", "$(TOP)/db/ostrelGasLibrary.txt", "N2")
dbLoadRecords "$(TOP)/db/ostrelAnalysis.db", "P=UNWIRED:,FIRST_FIT=fitGasesDone"

# SIM: read by the simulated analyser (started by the test), N2 and H2O
# fitted: at most fitRateMax fits a second.
dbLoadRecords "$(TOP)/db/ostrel.db", "P=SIM:,NELM=101"
ostrelGasLibraryLoad("SIM:", "$(TOP)/db/ostrelGasLibrary.txt", "N2 H2O")
dbLoadRecords "$(TOP)/db/ostrelAnalysis.db", "P=SIM:,NELM=101,FIRST_FIT=fitN2"
dbLoadRecords "$(TOP)/db/ostrelAnalysisGas.template", "P=SIM:,GAS=N2,NAME=fitN2,NEXT=fitH2O"
dbLoadRecords "$(TOP)/db/ostrelAnalysisGas.template", "P=SIM:,GAS=H2O,NAME=fitH2O"

iocInit
# Any finite pressure is plausible: the test feeds 1e300 Torr for a fit
# that fails.
dbpf "RGA:pressureHighest", "1e308"
