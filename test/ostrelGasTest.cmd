# An analyser with a site's own gases: the module's source and core, the
# eight gases of ostrelGasTestGases.substitutions (the default seven and
# Ne at mass 20) and, first, the three of ostrelGasTestEdges.substitutions
# (masses 0, 100 and 101 of a spectrum of 101), whose live values go stale
# after 2 s without a reading. The sums go stale only after a minute.
dbLoadDatabase "$(TOP)/dbd/ostrelExample.dbd"
ostrelExample_registerRecordDeviceDriver pdbbase
epicsEnvSet("STREAM_PROTOCOL_PATH", "$(TOP)/db")

dbLoadRecords "$(TOP)/db/ostrelSource.db", "P=RGA:"
dbLoadRecords "$(TOP)/db/ostrelCore.db", "P=RGA:,NELM=101,STALE=60,FIRST=partial0"
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "$(TOP)/db")
dbLoadTemplate "ostrelGasTestGases.substitutions"
dbLoadTemplate "ostrelGasTestEdges.substitutions"

iocInit
