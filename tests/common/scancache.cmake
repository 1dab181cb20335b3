# The scan-result caches are process-wide (four caches, two registries) and their tests replace the
# library clock, so they run in a program of their own rather than in test_qelocommon.
set(_scancache_tests ${CMAKE_CURRENT_SOURCE_DIR}/test_scancache_registry.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/test_scancache_cache.cpp)
get_target_property(_sc_qc_src test_qelocommon SOURCES)
list(REMOVE_ITEM _sc_qc_src ${_scancache_tests})
set_target_properties(test_qelocommon PROPERTIES SOURCES "${_sc_qc_src}")

qelo_gtest(test_scancache SOURCES ${_scancache_tests} LIBS qelocommon qelo_test_probes OpenSSL::Crypto)
