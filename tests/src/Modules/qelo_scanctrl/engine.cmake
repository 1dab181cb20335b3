# The engine binding tests build archives with minizip and hash files with OpenSSL.
target_link_libraries(test_sapscan PRIVATE PkgConfig::MINIZIP OpenSSL::Crypto)
# The file-type tests load the real metadata module (and the dispatcher it registers with) from here.
target_link_libraries(test_sapscan PRIVATE qelo_test_probes)
target_compile_definitions(test_sapscan PRIVATE SCANCTRL_TEST_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(test_sapscan qelo_eventdispatcher qelo_metainv)
