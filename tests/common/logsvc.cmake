# The logging service, the state file and the agent version keep process-wide state (GLib's default log
# handler, the writer thread, the working folder, standard output, the installation root fixed at the first
# QELOPrefix use), so their tests run in programs of their own rather than inside test_qelocommon.
qelo_gtest(test_qelo_log
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/logsvc/test_log_service.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/logsvc/logsvc_support.cpp
  LIBS qelocommon)
target_include_directories(test_qelo_log PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/logsvc)

qelo_gtest(test_qelo_states
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/logsvc/test_states.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/logsvc/test_agent_version.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/logsvc/logsvc_support.cpp
  LIBS qelocommon)
target_include_directories(test_qelo_states PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/logsvc)
