# Shared part of the Debian cross toolchains. The including file sets
# VEXIR_CROSS_TRIPLET, VEXIR_CROSS_QEMU and CMAKE_SYSTEM_PROCESSOR.
#
# Target libraries come from Debian multiarch (/usr/lib/TRIPLET), or, when
# VEXIR_CROSS_SYSROOT is set, from a private sysroot unpacked from the
# target's packages (scripts/cross-deps). Programs run under qemu-user with
# an explicit library path: with only `-L`, the target loader consults the
# host's loader cache and can pair the cross libc with a multiarch libc of
# another version.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VEXIR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VEXIR_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VEXIR_CROSS_TRIPLET})

set(VEXIR_CROSS_SYSROOT "$ENV{VEXIR_CROSS_SYSROOT}" CACHE PATH
    "Private sysroot with the target's libraries (empty: Debian multiarch)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEXIR_CROSS_SYSROOT)
set(_libdirs /usr/${VEXIR_CROSS_TRIPLET}/lib)
if(VEXIR_CROSS_SYSROOT)
  set(_sr ${VEXIR_CROSS_SYSROOT})
  list(APPEND CMAKE_FIND_ROOT_PATH ${_sr})
  # Ahead of /usr/include, where the host's OpenSSL headers would be found first.
  string(APPEND CMAKE_C_FLAGS_INIT
         " -isystem ${_sr}/usr/include/${VEXIR_CROSS_TRIPLET} -isystem ${_sr}/usr/include")
  string(APPEND CMAKE_CXX_FLAGS_INIT
         " -isystem ${_sr}/usr/include/${VEXIR_CROSS_TRIPLET} -isystem ${_sr}/usr/include")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS_INIT
           " -L${_sr}/usr/lib/${VEXIR_CROSS_TRIPLET} -Wl,-rpath-link,${_sr}/usr/lib/${VEXIR_CROSS_TRIPLET}")
  endforeach()
  list(APPEND _libdirs ${_sr}/usr/lib/${VEXIR_CROSS_TRIPLET})
else()
  list(APPEND _libdirs /usr/lib/${VEXIR_CROSS_TRIPLET} /lib/${VEXIR_CROSS_TRIPLET})
endif()
# pkg-config (which FindOpenSSL asks first) must describe the target, not the host.
if(VEXIR_CROSS_SYSROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${_sr})
  set(ENV{PKG_CONFIG_LIBDIR} ${_sr}/usr/lib/${VEXIR_CROSS_TRIPLET}/pkgconfig:${_sr}/usr/share/pkgconfig)
else()
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VEXIR_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
endif()
list(JOIN _libdirs ":" _libpath)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXIR_CROSS_QEMU} -L /usr/${VEXIR_CROSS_TRIPLET}
    -E LD_LIBRARY_PATH=${_libpath})

# Emulation is slow: tests scale their time limits by this factor.
set(VEXIR_TEST_TIME_SCALE 10 CACHE STRING "Factor on test time limits")
