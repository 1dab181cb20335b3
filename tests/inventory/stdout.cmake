# Without a registered log callback the engine prints on standard output. A callback can never be removed,
# so this runs in a process that never registers one.
qelo_gtest(test_zqinveng_stdout SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stdout_log_check.cpp LIBS zqinveng)
