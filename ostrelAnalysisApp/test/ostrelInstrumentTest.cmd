# ostrelInstrumentTest's IOC: the example IOC's binary reading the emulator
# at OSTREL_ANALYSER through the driver, with the analysis of every gas of
# the default library.
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "$(TOP)/db")

drvAsynIPPortConfigure("analyserLine", "$(OSTREL_ANALYSER)", 0, 0, 0)
ostrelAnalyserConfigure("analyser", "analyserLine", "RGA:", "stream")
dbLoadRecords "$(TOP)/db/ostrelAnalyser.db", "P=RGA:,PORT=analyser,LINE=analyserLine"
dbLoadRecords "$(TOP)/db/ostrelCore.db", "P=RGA:,NELM=101,FIRST=gasesDone,CONNECTED='RGA:analyserConnected CP'"
ostrelGasLibraryLoad("RGA:", "$(TOP)/db/ostrelGasLibrary.txt", "")
dbLoadRecords "$(TOP)/db/ostrelAnalysis.db", "P=RGA:,NELM=101"
dbLoadTemplate "$(TOP)/db/ostrelAnalysisGases.substitutions"
iocInit
dbpf "RGA:scanning", "1"
