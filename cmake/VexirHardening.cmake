# The hardening Debian gives its packages (dpkg-buildflags with
# hardening=+all), for everything this tree builds for the normal world:
# the tools, the client library and the emulated device linked into them.
#  - stack protector (-fstack-protector-strong), format checks;
#  - _FORTIFY_SOURCE=2 in optimised builds (it needs the optimiser; in
#    sanitizer and fuzz builds its checked copies would stand in for the
#    ones the sanitizers intercept, so it is left out there);
#  - full RELRO with BIND_NOW;
#  - PIE executables (position-independent code throughout).
# The TA inside OP-TEE is built by OP-TEE's TA dev kit with its own flags
# (optee/ta), not here.

option(VEXIR_HARDEN "Build with the hardening flags of Debian packages" ON)
if(NOT VEXIR_HARDEN)
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# A level the builder chose (e.g. dpkg-buildflags' CPPFLAGS in CFLAGS) stays.
# VEXIR_FORTIFIED (a generator expression, 1 or 0) says whether it applies.
set(VEXIR_FORTIFIED 0)
if(NOT VEXIR_SANITIZE AND NOT VEXIR_BUILD_FUZZ
   AND NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
  set(VEXIR_FORTIFIED "$<BOOL:$<CONFIG:Release,RelWithDebInfo,MinSizeRel>>")
  add_compile_definitions($<${VEXIR_FORTIFIED}:_FORTIFY_SOURCE=2>)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
