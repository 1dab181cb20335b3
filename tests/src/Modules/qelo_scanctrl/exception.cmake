# The process check of the exclusion tests asks the real exclusion module, loaded by the module manager
# beside the real event dispatcher from the program's own installation root.
target_link_libraries(test_sapscan PRIVATE qelo_test_probes)
target_compile_definitions(test_sapscan PRIVATE SCANCTRL_TEST_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(test_sapscan qelo_eventdispatcher qelo_exception)
