# The file-backed I/O plug-in includes the plug-in record from the runtime library's folder (header only).
target_include_directories(qelo_test_support PUBLIC ${PROJECT_SOURCE_DIR}/common)
