# EPICS build of the module: run make here with EPICS_BASE set in
# configure/RELEASE (or RELEASE.local). CMakeLists.txt is the separate
# stand-alone build against the stand-in host.
TOP = .
include $(TOP)/configure/CONFIG

DIRS += configure src Db ostrelExampleApp iocBoot
src_DEPEND_DIRS = configure
Db_DEPEND_DIRS = configure
ostrelExampleApp_DEPEND_DIRS = src
iocBoot_DEPEND_DIRS = ostrelExampleApp
DIRS += op
op_DEPEND_DIRS = configure
DIRS += iocTests
iocTests_DEPEND_DIRS = src Db ostrelExampleApp iocBoot
iocTests_DEPEND_DIRS += op
DIRS += iocBench
iocBench_DEPEND_DIRS = src Db ostrelExampleApp
# The analyser emulator for the StreamDevice path (C++17, no EPICS).
DIRS += ostrelAnalyserApp
ostrelAnalyserApp_DEPEND_DIRS = configure
iocTests_DEPEND_DIRS += ostrelAnalyserApp
iocBench_DEPEND_DIRS += ostrelAnalyserApp

include $(TOP)/configure/RULES_TOP
