# Included after configure/RULES by a Db Makefile that sets OSTREL_COUNTED
# to its databases with counts ("# A count:", ostrelCounts.pl). From Base
# 3.16 on each is made with its counts int64in and installed in place of
# its source; before, the source is installed as it is (counts ai, PREC 0).
# OSTREL_COUNTED_DIR is where each is made: ../ (the source) before 3.16.
OSTREL_COUNTS = $(TOP)/ostrelApp/Db/ostrelCounts.pl

ifeq ($(filter 3.14 3.15,$(EPICS_VERSION).$(EPICS_REVISION)),)
OSTREL_COUNTED_DIR = $(COMMON_DIR)

$(addprefix $(COMMON_DIR)/,$(OSTREL_COUNTED)): $(COMMON_DIR)/%: ../% $(OSTREL_COUNTS)
	$(PERL) $(OSTREL_COUNTS) $< > $@.tmp
	$(MV) $@.tmp $@

$(addprefix $(INSTALL_DB)/,$(OSTREL_COUNTED)): $(INSTALL_DB)/%: $(COMMON_DIR)/%
	$(ECHO) "Installing created db file $@"
	@$(INSTALL) -d -m $(INSTALL_PERMISSIONS) $< $(@D)
else
OSTREL_COUNTED_DIR = ..
endif
