# Install rules: the tools, the client library (static) with its headers,
# the CMake package `vexir` (imported target vexir::client) and the
# pkg-config module `vexir-client`. The man pages and the bash completions
# are installed by tools/clidoc, which generates them.
#
# The client library calls the TEE Client API; what implements it travels
# with the package, so that users never list it or its order themselves:
#  - emulated build: libvexir-teec-emulated.a (the emulated TEEC layer, the
#    emulated OS and the TA), which needs libcrypto and libb64;
#  - system build: the platform's libteec.

if(NOT VEXIR_INSTALL)
  return()
endif()

include(CMakePackageConfigHelpers)
set(VEXIR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexir)
set(_vexir_pkg ${PROJECT_BINARY_DIR}/package)

install(TARGETS vexirctl vexir-testca RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vexir_client ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/client/include/vexir ${PROJECT_SOURCE_DIR}/include/vexir
                  ${PROJECT_BINARY_DIR}/generated/version/vexir
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

# Link flags every user of the archives needs when they carry
# instrumented code.
set(VEXIR_PKG_LINK_OPTIONS "")
if(VEXIR_SANITIZE)
  set(VEXIR_PKG_LINK_OPTIONS "-fsanitize=address,undefined")
endif()

if(VEXIR_TEEC STREQUAL "emulated")
  install(TARGETS vexir_teec_emulated_archive ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The project's tee_client_api.h, kept in a directory of its own so that
  # it never shadows a system one.
  install(FILES ${PROJECT_SOURCE_DIR}/client/teec/tee_client_api.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vexir/teec)
  set(VEXIR_PKG_CFLAGS "-I\${includedir} -I\${includedir}/vexir/teec")
  set(VEXIR_PKG_LIBS "-L\${libdir} -lvexir-client -lvexir-teec-emulated -lb64 -lstdc++")
  set(VEXIR_PKG_REQUIRES "libcrypto >= 3.0")
else()
  set(VEXIR_PKG_CFLAGS "-I\${includedir}")
  if(TARGET PkgConfig::VEXIR_SYSTEM_TEEC)
    set(VEXIR_PKG_LIBS "-L\${libdir} -lvexir-client -lstdc++")
    set(VEXIR_PKG_REQUIRES "teec")
  else()
    get_filename_component(_vexir_teec_libdir ${VEXIR_SYSTEM_TEEC_LIBRARY} DIRECTORY)
    set(VEXIR_PKG_LIBS "-L\${libdir} -lvexir-client -lteec -lstdc++")
    if(NOT _vexir_teec_libdir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
      string(REPLACE "-lteec" "-L${_vexir_teec_libdir} -lteec" VEXIR_PKG_LIBS "${VEXIR_PKG_LIBS}")
    endif()
    if(NOT VEXIR_SYSTEM_TEEC_INCLUDE_DIR MATCHES "^/usr/include/?$")
      string(APPEND VEXIR_PKG_CFLAGS " -I${VEXIR_SYSTEM_TEEC_INCLUDE_DIR}")
    endif()
    set(VEXIR_PKG_REQUIRES "")
  endif()
endif()
if(VEXIR_PKG_LINK_OPTIONS)
  string(APPEND VEXIR_PKG_LIBS " ${VEXIR_PKG_LINK_OPTIONS}")
endif()

# pkg-config: the prefix is found from the file's own place, so that the
# tree can be installed under any prefix (or DESTDIR) and moved.
file(RELATIVE_PATH VEXIR_PKG_PREFIX_FROM_PCDIR
     ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VEXIR_PKG_PREFIX_FROM_PCDIR "${VEXIR_PKG_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/templates/vexir-client.pc.in ${_vexir_pkg}/vexir-client.pc @ONLY)
install(FILES ${_vexir_pkg}/vexir-client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake package.
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/templates/vexirConfig.cmake.in
                              ${_vexir_pkg}/vexirConfig.cmake
                              INSTALL_DESTINATION ${VEXIR_INSTALL_CMAKEDIR})
write_basic_package_version_file(${_vexir_pkg}/vexirConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${_vexir_pkg}/vexirConfig.cmake ${_vexir_pkg}/vexirConfigVersion.cmake
        DESTINATION ${VEXIR_INSTALL_CMAKEDIR})

# Last rule: the directories this installation created become 0755.
vexir_install_modes_end()
