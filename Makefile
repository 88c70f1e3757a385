# The Ostrel module's EPICS build: make installs lib/, dbd/, db/, op/ and
# bin/ at the top; make runtests runs the real-IOC tests. The stand-alone
# build against the stand-in host is standalone/ (CMake); this build never
# reads it.
TOP = .
include $(TOP)/configure/CONFIG

DIRS += configure

DIRS += ostrelApp
ostrelApp_DEPEND_DIRS = configure

# What the host-side tools share (libOstrelTools, residualGas.h).
DIRS += ostrelToolsApp
ostrelToolsApp_DEPEND_DIRS = configure

DIRS += ostrelAnalysisApp
ostrelAnalysisApp_DEPEND_DIRS = ostrelApp

DIRS += ostrelAnalyserApp
ostrelAnalyserApp_DEPEND_DIRS = ostrelApp ostrelToolsApp ostrelAnalysisApp

DIRS += ostrelExampleApp
ostrelExampleApp_DEPEND_DIRS = ostrelApp ostrelToolsApp ostrelAnalyserApp ostrelAnalysisApp

DIRS += iocBoot
iocBoot_DEPEND_DIRS = ostrelExampleApp

DIRS += test
test_DEPEND_DIRS = ostrelApp ostrelAnalysisApp ostrelAnalyserApp ostrelExampleApp iocBoot

DIRS += ostrelAnalysisApp/test
ostrelAnalysisApp/test_DEPEND_DIRS = ostrelAnalysisApp ostrelExampleApp iocBoot

# make runtests: the two test folders side by side (each runs its programs
# side by side too); a make older than 4.0 runs them one after the other.
ifeq ($(MAKECMDGOALS),runtests)
MAKEFLAGS += -j4
endif

DIRS += bench
bench_DEPEND_DIRS = ostrelApp ostrelAnalyserApp ostrelAnalysisApp ostrelExampleApp

include $(TOP)/configure/RULES_TOP
