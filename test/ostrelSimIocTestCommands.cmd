# ostrelSimulate, ostrelSimulateStop and ostrelSimulateMixture given good
# and bad arguments, before and after iocInit; it ends with the simulator
# resumed at 1000 readings per second on a mixture given while stopped.
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
epicsEnvSet("STREAM_PROTOCOL_PATH", "$(TOP)/db")
dbLoadRecords "$(TOP)/db/ostrel.db", "P=SIM:,NELM=11"

ostrelSimulate "SIM:", 1000
ostrelSimulateMixture "SIM:", "$(TOP)/db/ostrelGasLibrary.txt", "N2=1e-9 12:1e-9", 0.01, 3e-13, 1
iocInit

ostrelSimulate
ostrelSimulate "NONE:", 1000
ostrelSimulate "SIM:", -5
ostrelSimulate "SIM:", nan
ostrelSimulate "SIM:", 2e6
ostrelSimulate "SIM:", 0
ostrelSimulate "SIM:", 0.5
ostrelSimulate "SIM:", 1000
ostrelSimulate "SIM:", 1000
ostrelSimulateMixture "SIM:", "$(TOP)/db/ostrelGasLibrary.txt", "N2=1e-9", 0.01, 3e-13, 1
ostrelSimulateStop "SIM:"
ostrelSimulate "SIM:", 1e-9
ostrelSimulateMixture "SIM:", "$(TOP)/db/nosuch.txt", "N2=1e-9", 0.01, 3e-13, 1
ostrelSimulateMixture "SIM:", "$(TOP)/db/ostrelGasLibrary.txt", "Zz=1e-9", 0.01, 3e-13, 1
ostrelSimulateMixture "SIM:", "$(TOP)/db/ostrelGasLibrary.txt", "N2=-1e-9", 0.01, 3e-13, 1
ostrelSimulateMixture "SIM:", "$(TOP)/db/ostrelGasLibrary.txt", "N2=1e-9 N2=2e-9", 0.01, 3e-13, 1
ostrelSimulateMixture "SIM:", "$(TOP)/db/ostrelGasLibrary.txt", "N2=1e-9 11:1e-9", 0.01, 3e-13, 1
ostrelSimulateMixture "SIM:", "$(TOP)/db/ostrelGasLibrary.txt", "N2=1e-9 10:5e-9", 0.01, 3e-13, 1
ostrelSimulate "SIM:", 1000
