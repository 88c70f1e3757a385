# ostrelSimulate given good and bad arguments, before and after iocInit.
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
epicsEnvSet("STREAM_PROTOCOL_PATH", "$(TOP)/db")
dbLoadRecords "$(TOP)/db/ostrel.db", "P=SIM:,NELM=11"

ostrelSimulate "SIM:", 1000
iocInit

ostrelSimulate
ostrelSimulate "NONE:", 1000
ostrelSimulate "SIM:", -5
ostrelSimulate "SIM:", nan
ostrelSimulate "SIM:", 2e6
ostrelSimulate "SIM:", 1000
ostrelSimulate "SIM:", 1000
