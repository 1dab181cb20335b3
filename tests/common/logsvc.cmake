# The logging service, the state file and the agent version keep process-wide state (GLib's default log
# handler, the writer thread, the working folder, standard output, the state file's mapping and the scan
# caches bound to it), so their tests leave test_qelocommon for programs of their own.
set(_logsvc_tests ${CMAKE_CURRENT_SOURCE_DIR}/test_log_service.cpp ${CMAKE_CURRENT_SOURCE_DIR}/test_states.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/test_agent_version.cpp)
get_target_property(_qc_src test_qelocommon SOURCES)
list(REMOVE_ITEM _qc_src ${_logsvc_tests})
set_target_properties(test_qelocommon PROPERTIES SOURCES "${_qc_src}")

qelo_gtest(test_qelo_log
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_log_service.cpp ${CMAKE_CURRENT_SOURCE_DIR}/logsvc_support.cpp
  LIBS qelocommon qelo_test_probes)

qelo_gtest(test_qelo_states
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_states.cpp ${CMAKE_CURRENT_SOURCE_DIR}/test_agent_version.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/logsvc_support.cpp
  LIBS qelocommon qelo_test_probes)
