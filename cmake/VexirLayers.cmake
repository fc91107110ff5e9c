# Checks the direction of the link and include edges once every target is
# defined:
#  - a TA module links only modules listed before it in VEXIR_TA_MODULES,
#    never an OS, the device or the client side: the TA builds against
#    the platform interface alone;
#  - a TA source or header includes, of the TA's own headers, only those
#    of its module and the modules below it (a header names its module by
#    its first directory, VEXIR_TA_MODULE_DIRS): a link can be right while
#    an inline function or a constant of a higher module is used;
#  - the emulated OS links no part of the TA (the device target joins them);
#  - the client library links neither the TA, an OS nor a TEEC
#    implementation: it is written against the TEEC API alone.

# The targets `target` links, PRIVATE and PUBLIC alike.
function(_vexir_links target out)
  get_target_property(direct ${target} LINK_LIBRARIES)
  get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
  set(all "")
  foreach(item IN LISTS direct iface)
    if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(item "${CMAKE_MATCH_1}")
    endif()
    if(item AND NOT item MATCHES "-NOTFOUND$")
      list(APPEND all "${item}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES all)
  set(${out} "${all}" PARENT_SCOPE)
endfunction()

function(_vexir_refuse target forbidden why)
  _vexir_links(${target} links)
  foreach(dep IN LISTS links)
    if(dep IN_LIST forbidden)
      message(FATAL_ERROR "${target} links ${dep}: ${why}")
    endif()
  endforeach()
endfunction()

set(_vexir_not_ta vexir_ta vexir_tee vexir_emulated_device vexir_teec_emulated vexir_client)
set(_vexir_above "")
list(REVERSE VEXIR_TA_MODULES)
foreach(module IN LISTS VEXIR_TA_MODULES)
  _vexir_refuse(${module} "${_vexir_above};${_vexir_not_ta}"
                "a TA module links only the modules below it and the platform interface")
  list(APPEND _vexir_above ${module})
endforeach()
list(REVERSE VEXIR_TA_MODULES)

_vexir_refuse(vexir_tee "${VEXIR_TA_MODULES};vexir_ta;vexir_emulated_device"
              "the OS leaves the TA to the device target")
if(TARGET vexir_client)
  _vexir_refuse(vexir_client
                "${VEXIR_TA_MODULES};vexir_ta;vexir_tee;vexir_tee_api;vexir_emulated_device;vexir_teec_emulated"
                "the client library is written against the TEEC API alone")
endif()

# The module owning `path` (relative to ta/) by its first directory, or "".
function(_vexir_module_of path out)
  set(module "")
  if(path MATCHES "^([^/]+)/")
    set(dir "${CMAKE_MATCH_1}")
    foreach(pair IN LISTS VEXIR_TA_MODULE_DIRS)
      string(FIND "${pair}" "=" eq)
      string(SUBSTRING "${pair}" 0 ${eq} owner_dir)
      if(owner_dir STREQUAL dir)
        math(EXPR eq "${eq} + 1")
        string(SUBSTRING "${pair}" ${eq} -1 module)
      endif()
    endforeach()
  endif()
  set(${out} "${module}" PARENT_SCOPE)
endfunction()

# Read at configuration: a new upward include is caught when CMake next runs.
file(GLOB_RECURSE _vexir_ta_files RELATIVE ${PROJECT_SOURCE_DIR}/ta
     ${PROJECT_SOURCE_DIR}/ta/*.cpp ${PROJECT_SOURCE_DIR}/ta/*.h)
foreach(file IN LISTS _vexir_ta_files)
  _vexir_module_of("${file}" own)
  if(NOT own)
    continue()
  endif()
  list(FIND VEXIR_TA_MODULES ${own} own_rank)
  file(STRINGS ${PROJECT_SOURCE_DIR}/ta/${file} includes
       REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    _vexir_module_of("${header}" target)
    if(target)
      list(FIND VEXIR_TA_MODULES ${target} target_rank)
      if(target_rank GREATER own_rank)
        message(FATAL_ERROR "ta/${file} (${own}) includes \"${header}\" of ${target}: "
                            "a TA module includes only its own headers and those below it")
      endif()
    endif()
  endforeach()
endforeach()
