# Checks the direction of the link edges once every target is defined:
#  - a TA module links only modules listed before it in VEXIR_TA_MODULES,
#    never an OS, the device or the client side: the TA builds against
#    the platform interface alone;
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
