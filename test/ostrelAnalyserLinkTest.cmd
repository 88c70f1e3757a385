# An analyser the test stands in for (OSTREL_ANALYSER), read by the driver
# as st-stream.cmd reads it, without the rules file; and two drivers the
# driver refuses: a second for RGA:, and one on a port that does not exist.
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase

drvAsynIPPortConfigure("analyserLine", "$(OSTREL_ANALYSER)", 0, 0, 0)
ostrelAnalyserConfigure("analyser", "analyserLine", "RGA:", "stream")
ostrelAnalyserConfigure("analyser2", "analyserLine", "RGA:", "stream")
ostrelAnalyserConfigure("analyser3", "noSuchLine", "RGB:", "stream")

dbLoadRecords "$(TOP)/db/ostrelAnalyser.db", "P=RGA:"
dbLoadRecords "$(TOP)/db/ostrelCore.db", "P=RGA:,NELM=101,CONNECTED='RGA:analyserConnected CP'"

iocInit
dbpf "RGA:scanning", "1"
