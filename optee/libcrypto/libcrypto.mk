# libcrypto for the TA environment: OpenSSL configured for the TA's CPU,
# then only the files in sources.txt compiled with the TA dev kit's compiler
# and flags, plus the glue that binds allocation and random bytes to the TA.
# Called by ./build; every stage is redone only when its inputs change.
#
# Inputs: DEVKIT_DIR (an export-ta_* directory), OUT, SRC (the extracted
# OpenSSL tree), SRC_STAMP (the file holding the archive's sha256).
# Outputs: $(OUT)/include (headers TA code compiles against),
# $(OUT)/libcrypto.a.

ifneq ($(NATIVE),1)
ifeq ($(DEVKIT_DIR),)
$(error DEVKIT_DIR is not set)
endif
endif
ifeq ($(OUT),)
$(error OUT is not set)
endif
ifeq ($(SRC),)
$(error SRC is not set)
endif

HERE := $(patsubst %/,%,$(dir $(abspath $(lastword $(MAKEFILE_LIST)))))
REPO := $(abspath $(HERE)/../..)

ifneq ($(NATIVE),1)
# The dev kit's own configuration: $(sm) and its platform flags.
CROSS_COMPILE64 ?= aarch64-linux-gnu-
CROSS_COMPILE32 ?= arm-linux-gnueabihf-
include $(DEVKIT_DIR)/mk/conf.mk
ifeq ($(sm),ta_arm64)
CROSS_COMPILE_TA := $(CROSS_COMPILE_ta_arm64)
OSSL_TARGET := linux-aarch64
else ifeq ($(sm),ta_arm32)
CROSS_COMPILE_TA := $(CROSS_COMPILE_ta_arm32)
OSSL_TARGET := linux-armv4
else
$(error unsupported dev kit: sm=$(sm))
endif
else
# NATIVE=1: the same files and glue for the build machine, for a sanity
# run of the arithmetic against independent results (see ./sanity).
CROSS_COMPILE_TA :=
OSSL_TARGET := linux-$(shell uname -m)
endif

TA_CC := $(CROSS_COMPILE_TA)gcc
TA_AR := $(CROSS_COMPILE_TA)ar
TA_NM := $(CROSS_COMPILE_TA)nm
TA_CXX := $(CROSS_COMPILE_TA)g++
TA_LD := $(CROSS_COMPILE_TA)ld.bfd

# Everything that the TA never uses is configured away; the list of what
# is compiled is sources.txt, not OpenSSL's own build.
OSSL_OPTS := $(OSSL_TARGET) $(if $(CROSS_COMPILE_TA),--cross-compile-prefix=$(CROSS_COMPILE_TA)) \
	no-asm no-shared no-threads no-dso no-sock no-stdio no-ui-console \
	no-engine no-afalgeng no-async no-autoload-config no-tests -fPIC

CONF := $(OUT)/conf
OBJ := $(OUT)/obj

.PHONY: all headers lib FORCE
all: lib
FORCE:

# --- configuration -------------------------------------------------------
# The stamp changes when the archive or the options change; an unchanged
# one keeps its time, so nothing downstream is redone.
$(CONF)/options.stamp: FORCE
	@mkdir -p $(CONF)
	@{ cat $(SRC_STAMP); echo '$(OSSL_OPTS)'; } > $@.tmp
	@if cmp -s $@.tmp $@; then rm -f $@.tmp; else mv $@.tmp $@; fi

$(CONF)/configdata.pm: $(CONF)/options.stamp
	@echo '  CONFIGURE $(OSSL_TARGET)'
	@cd $(CONF) && perl $(abspath $(SRC))/Configure $(OSSL_OPTS) > configure.log 2>&1 \
		|| { cat configure.log; exit 1; }

$(CONF)/generated.stamp: $(CONF)/configdata.pm
	@echo '  GEN     headers'
	@$(MAKE) -s -C $(CONF) build_generated > $(CONF)/generated.log 2>&1 \
		|| { cat $(CONF)/generated.log; exit 1; }
	@touch $@

# --- installed headers ---------------------------------------------------
# Public headers only; copies keep their sources' times, and a copy that
# would not change is not rewritten, so TA objects are not rebuilt.
# The shims go along: openssl/err.h includes <errno.h>.
SHIMS := errno.h sys/time.h

$(OUT)/include.stamp: $(CONF)/generated.stamp $(addprefix $(HERE)/shim/,$(SHIMS))
	@echo '  INSTALL include'
	@mkdir -p $(OUT)/include/openssl $(OUT)/include/sys
	@for f in $(abspath $(SRC))/include/openssl/*.h $(CONF)/include/openssl/*.h; do \
		d=$(OUT)/include/openssl/$${f##*/}; \
		cmp -s $$f $$d || cp -p $$f $$d; \
	done
	@for f in $(SHIMS); do \
		cmp -s $(HERE)/shim/$$f $(OUT)/include/$$f || cp -p $(HERE)/shim/$$f $(OUT)/include/$$f; \
	done
	@touch $@

headers: $(OUT)/include.stamp

# --- objects -------------------------------------------------------------
OSSL_SRCS := $(filter-out #%,$(shell sed -e 's/#.*//' $(HERE)/sources.txt))
GLUE_SRCS := $(wildcard $(HERE)/glue/*.c)

OSSL_OBJS := $(patsubst %.c,$(OBJ)/ossl/%.o,$(OSSL_SRCS))
GLUE_OBJS := $(patsubst $(HERE)/glue/%.c,$(OBJ)/glue/%.o,$(GLUE_SRCS))
OBJS := $(OSSL_OBJS) $(GLUE_OBJS)
# ar keeps members by file name: two objects of one name would overwrite.
ifneq ($(words $(notdir $(OBJS))),$(words $(sort $(notdir $(OBJS)))))
$(error two sources in sources.txt or glue/ share a file name)
endif

ifneq ($(NATIVE),1)
NOSTDINC := -nostdinc -isystem $(shell $(TA_CC) -print-file-name=include)

# As the dev kit compiles TA code: its platform flags and libc headers.
TA_CFLAGS := -std=gnu11 $($(sm)-platform-cflags) $(CFLAGS_$(sm))
TA_CXXFLAGS := $($(sm)-platform-cxxflags) $(CXXFLAGS_$(sm))
TA_LIBGCC = $(shell $(TA_CC) $(CFLAGS$(if $(filter ta_arm64,$(sm)),64,32)) -print-libgcc-file-name)
TA_CPPFLAGS := $(NOSTDINC) $($(sm)-platform-cppflags) -I$(DEVKIT_DIR)/include \
	-I$(HERE)/shim
else
TA_CFLAGS := -std=gnu11 -O2 -g -fPIC
TA_CPPFLAGS :=
endif

# As OpenSSL compiles its own files.
OSSL_CPPFLAGS := -I$(CONF) -I$(CONF)/include -I$(abspath $(SRC)) -I$(abspath $(SRC))/include \
	-I$(CONF)/providers/common/include -I$(abspath $(SRC))/providers/common/include \
	-DOPENSSL_BUILDING_OPENSSL -DNDEBUG -DOPENSSL_PIC -DOPENSSL_SMALL_FOOTPRINT
# OPENSSL_SMALL_FOOTPRINT: schoolbook products. Without assembly
# libcrypto's default products are Karatsuba's, whose sign tests
# (bn_mul_recursive, bn_cmp_words) branch on the operands' words, and the
# private key's Montgomery products would leak through timing
# (scripts/secret-flow-check shows it).
OSSL_CFLAGS := -Wall

GLUE_CPPFLAGS := $(OSSL_CPPFLAGS) -I$(REPO)/port/include -I$(REPO)/tee/include
GLUE_CFLAGS := -Wall -Wextra -Werror -Wmissing-prototypes

# File names in the objects (__FILE__ of OpenSSL's error and allocation
# calls, debug information) relative to the source trees, as OpenSSL's own
# build has them: the image must not depend on where the checkout lies.
PREFIX_MAPS := -ffile-prefix-map=$(abspath $(SRC))/= -ffile-prefix-map=$(HERE)/=optee/libcrypto/

DEPFLAGS = -MMD -MP -MF $(@:.o=.d)

# Objects are rebuilt when the flags they are compiled with change.
$(OBJ)/flags.stamp: FORCE
	@mkdir -p $(@D)
	@echo '$(TA_CC) $(TA_CPPFLAGS) $(OSSL_CPPFLAGS) $(GLUE_CPPFLAGS) $(TA_CFLAGS) $(OSSL_CFLAGS) $(GLUE_CFLAGS) $(PREFIX_MAPS)' > $@.tmp
	@if cmp -s $@.tmp $@; then rm -f $@.tmp; else mv $@.tmp $@; fi

$(OBJ)/ossl/%.o: $(SRC)/%.c $(CONF)/generated.stamp $(OBJ)/flags.stamp
	@echo '  CC      $*.c'
	@mkdir -p $(@D)
	@$(TA_CC) $(TA_CPPFLAGS) $(OSSL_CPPFLAGS) $(TA_CFLAGS) $(OSSL_CFLAGS) $(PREFIX_MAPS) $(DEPFLAGS) -c -o $@ $<

$(OBJ)/glue/%.o: $(HERE)/glue/%.c $(CONF)/generated.stamp $(OBJ)/flags.stamp
	@echo '  CC      glue/$*.c'
	@mkdir -p $(@D)
	@$(TA_CC) $(TA_CPPFLAGS) $(GLUE_CPPFLAGS) $(TA_CFLAGS) $(GLUE_CFLAGS) $(PREFIX_MAPS) $(DEPFLAGS) -c -o $@ $<

-include $(OBJS:.o=.d)

# The archive is rebuilt when an object or the list of objects changes (a
# file dropped from sources.txt or glue/ must leave the archive).
$(OBJ)/objects.list: FORCE
	@mkdir -p $(@D)
	@echo '$(OBJS)' | tr ' ' '\n' > $@.tmp
	@if cmp -s $@.tmp $@; then rm -f $@.tmp; else mv $@.tmp $@; fi

$(OUT)/libcrypto.a: $(OBJS) $(OBJ)/objects.list
	@echo '  AR      libcrypto.a'
	@rm -f $@.tmp && $(TA_AR) rcsD $@.tmp $(OBJS) && mv $@.tmp $@

lib: headers $(OUT)/libcrypto.a

# For the check script: the compiler and flags TA code is built with.
print-%: FORCE
	@echo '$($*)'
