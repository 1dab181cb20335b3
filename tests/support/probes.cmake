# Probe module libraries (one source, one library per module id) and the temporary installation root that
# lays them out for the module manager's tests.
set(_probe_src ${CMAKE_CURRENT_SOURCE_DIR}/probes/probe_module.cpp)
set(_probe_names "")
# name  expected id  reported id (empty: the module_id slot stays empty)
foreach(_p IN ITEMS "119000:0x119000:0x119000" "132000:0x132000:0x132000" "47d000:0x47d000:0x47d000"
                    "200000:0x200000:0x200000" "wrong_id:0x300000:0x300001" "no_id:0x301000:")
  string(REPLACE ":" ";" _f "${_p}")
  list(GET _f 0 _name)
  list(GET _f 1 _id)
  list(LENGTH _f _n)
  set(_rep "")
  if(_n GREATER 2)
    list(GET _f 2 _rep)
  endif()
  qelo_module(probe_${_name} ${_probe_src})
  target_compile_definitions(probe_${_name} PRIVATE PROBE_ID=${_id})
  if(NOT _rep STREQUAL "")
    target_compile_definitions(probe_${_name} PRIVATE PROBE_REPORTED_ID=${_rep})
  endif()
  list(APPEND _probe_names libprobe_${_name}.so)
  list(APPEND _probe_targets probe_${_name})
endforeach()

add_library(qelo_test_probes STATIC ${CMAKE_CURRENT_SOURCE_DIR}/probes/install_root.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/probes/module_loader.cpp)
target_include_directories(qelo_test_probes PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/probes)
target_link_libraries(qelo_test_probes PUBLIC qelocommon qelo_test_support)
string(REPLACE ";" ":" _probe_names_def "${_probe_names}")
target_compile_definitions(qelo_test_probes PRIVATE QELO_PROBE_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
                           "QELO_PROBE_NAMES=\"${_probe_names_def}\"")
add_dependencies(qelo_test_probes ${_probe_targets})
