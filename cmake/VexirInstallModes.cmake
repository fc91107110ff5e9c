# Directories that an installation creates are 0755, whatever the
# installer's umask. CMake gives installed files the modes of their rules
# (0755, 0644) but makes the directories above them with the umask
# applied (0700 under umask 077), CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
# included; so the installation notes first which of its destination
# directories are missing, and at the end sets the mode of those it made.
# Directories that existed before keep theirs.

# Where the OpenSSL provider goes, relative to the prefix.
set(VEXIR_OSSL_MODULES_DIR "${CMAKE_INSTALL_LIBDIR}/ossl-modules" CACHE STRING
    "Where the provider is installed, relative to the prefix (OpenSSL's: openssl version -m)")

# Every destination of the tree's install() rules.
set(VEXIR_INSTALL_DESTINATIONS
    ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR}/cmake/vexir ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    ${CMAKE_INSTALL_INCLUDEDIR}/vexir/teec ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_MANDIR}/man7
    ${CMAKE_INSTALL_DATADIR}/bash-completion/completions ${VEXIR_OSSL_MODULES_DIR})

function(vexir_install_modes_begin)
  if(NOT VEXIR_INSTALL)
    return()
  endif()
  install(CODE "set(_vexir_destinations \"${VEXIR_INSTALL_DESTINATIONS}\")" ALL_COMPONENTS)
  install(CODE [[
    set(_vexir_new_dirs "")
    foreach(_d IN LISTS _vexir_destinations)
      if(NOT IS_ABSOLUTE "${_d}")
        set(_d "${CMAKE_INSTALL_PREFIX}/${_d}")
      endif()
      set(_d "$ENV{DESTDIR}${_d}")
      while(NOT EXISTS "${_d}")
        list(APPEND _vexir_new_dirs "${_d}")
        get_filename_component(_d "${_d}" DIRECTORY)
      endwhile()
    endforeach()
  ]] ALL_COMPONENTS)
endfunction()

function(vexir_install_modes_end)
  install(CODE [[
    foreach(_d IN LISTS _vexir_new_dirs)
      if(IS_DIRECTORY "${_d}")
        file(CHMOD "${_d}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
             GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      endif()
    endforeach()
  ]] ALL_COMPONENTS)
endfunction()
