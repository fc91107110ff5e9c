# Sources of the OP-TEE TA (read by the dev kit's subdir.mk): the TA's own
# modules from ta/, unchanged, and the platform interface implemented on
# OP-TEE's TA API from src/. The module list follows ta/CMakeLists.txt.

vexir-ta := $(VEXIR_ROOT)/ta
vexir-ta-srcs := $(sort $(patsubst $(vexir-ta)/%,%,$(wildcard \
	$(addprefix $(vexir-ta)/,common/*.cpp base64/*.cpp crypto/*.cpp crypto/rand/*.cpp \
		platform/*.cpp crypto/bn/*.cpp crypto/rsa/*.cpp x509/*.cpp \
		CryptoPlatform/*.cpp CommandHandler/*.cpp entry/*.cpp))))
# The factory image has its own answer to commands the dispatcher does not
# know.
ifeq ($(VEXIR_FACTORY),y)
vexir-ta-srcs := $(filter-out platform/PlatformCommand.cpp,$(vexir-ta-srcs))
srcs-y += src/FactoryCommand.cpp
endif

ifeq ($(VEXIR_HEAP_REPORT),y)
srcs-y += src/HeapReport.cpp
endif
ifeq ($(VEXIR_FLAG_COMMAND),y)
srcs-y += src/FlagCommand.cpp
endif

srcs_ext_base-y := $(vexir-ta)
srcs_ext-y += $(vexir-ta-srcs)
srcs-y += src/Console.cpp
srcs-y += src/Platform.cpp
srcs-y += src/SecureObject.cpp

# The TA's port (port/include) holds no tee_internal_api.h: the dev kit's
# is the one its headers find.
global-incdirs_ext-y += $(vexir-clink-dir) $(VEXIR_ROOT)/port/include $(VEXIR_ROOT)/port/os $(O) $(vexir-ta) $(VEXIR_ROOT)/include \
	$(OPENSSL_INCDIRS) $(VEXIR_LIBB64_INCDIR)
# The C flags of the dev kit's target hold for C++ too (alignment, enum size,
# stack protector), so that C++ objects match libutee's and libutils'.
cxxflags-y += $($(sm)-platform-cflags) $(VEXIR_CXXFLAGS)

# The compiled-in root certificate, ta::cert_RUR.
gensrcs-y += rootcert
produce-rootcert := RootCert.cpp
depends-rootcert := $(VEXIR_ROOT_CERT) $(VEXIR_ROOT)/optee/ta/gen-root-cert $(vexir-config)
recipe-rootcert := $(VEXIR_ROOT)/optee/ta/gen-root-cert $(VEXIR_ROOT_CERT) $(O)/RootCert.cpp
cxxflags-rootcert-y += $($(sm)-platform-cflags) $(VEXIR_CXXFLAGS)
