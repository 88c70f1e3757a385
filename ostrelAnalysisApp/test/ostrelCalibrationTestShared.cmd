# ostrelCalibrationTest's IOC of two analysers that name one file: RGA:
# as in ostrelCalibrationTest.cmd, RGB: naming RGA:'s calibrated library
# as its own (refused at start).
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "$(TOP)/db")

dbLoadRecords "$(TOP)/db/ostrelSource.db", "P=RGA:"
dbLoadRecords "$(TOP)/db/ostrelCore.db", "P=RGA:,NELM=101,FIRST=gasesDone"
ostrelGasLibraryLoad("RGA:", "$(TOP)/db/ostrelGasLibrary.txt", "")
dbLoadRecords "$(TOP)/db/ostrelAnalysis.db", "P=RGA:,NELM=101,FIRST_FIT=fitGasesDone"
dbLoadRecords "$(TOP)/db/ostrelCalibration.db", "P=RGA:"
ostrelCalibrationFiles("RGA:", "$(OSTREL_TEST_DIR)/cal/gasLibrary.txt", "$(OSTREL_TEST_DIR)/cal/background.txt")

dbLoadRecords "$(TOP)/db/ostrelSource.db", "P=RGB:"
dbLoadRecords "$(TOP)/db/ostrelCore.db", "P=RGB:,NELM=101,FIRST=gasesDone"
ostrelGasLibraryLoad("RGB:", "$(TOP)/db/ostrelGasLibrary.txt", "")
dbLoadRecords "$(TOP)/db/ostrelAnalysis.db", "P=RGB:,NELM=101,FIRST_FIT=fitGasesDone"
dbLoadRecords "$(TOP)/db/ostrelCalibration.db", "P=RGB:"
ostrelCalibrationFiles("RGB:", "$(OSTREL_TEST_DIR)/cal/../cal/gasLibrary.txt", "$(OSTREL_TEST_DIR)/cal/backgroundB.txt")
iocInit
