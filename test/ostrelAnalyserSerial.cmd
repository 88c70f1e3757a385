# The analyser on a serial line: the example's st-stream.cmd with the line
# a serial port (OSTREL_ANALYSER_TTY, a pseudo-terminal the test relays to
# ostrel-analyser), no rules file; an input EOS on the port, as a site may
# set one: the driver still takes whole lines.
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase

drvAsynSerialPortConfigure("analyserLine", "$(OSTREL_ANALYSER_TTY)", 0, 0, 0)
asynSetOption("analyserLine", 0, "baud", "115200")
asynSetOption("analyserLine", 0, "bits", "8")
asynSetOption("analyserLine", 0, "parity", "none")
asynSetOption("analyserLine", 0, "stop", "1")
asynSetOption("analyserLine", 0, "clocal", "Y")
asynSetOption("analyserLine", 0, "crtscts", "N")
asynOctetSetInputEos("analyserLine", 0, "\n")
ostrelAnalyserConfigure("analyser", "analyserLine", "RGA:", "stream")

dbLoadRecords "$(TOP)/db/ostrelAnalyser.db", "P=RGA:"
dbLoadRecords "$(TOP)/db/ostrelCore.db", "P=RGA:,NELM=101,CONNECTED='RGA:analyserConnected CP'"
dbLoadRecords "$(TOP)/db/ostrelDefaultGases.db", "P=RGA:"

iocInit
dbpf "RGA:scanning", "1"
