# Installation paths, content cipher, feature mapping: their tests run in test_qelocommon under a private
# temporary installation root; the module manager and the first use of the path service get programs of
# their own, since both singletons must start fresh.
target_link_libraries(test_qelocommon PRIVATE qelo_test_probes OpenSSL::Crypto)
target_compile_definitions(test_qelocommon PRIVATE QELO_CONTENT_TOOL="$<TARGET_FILE:qelo_content>")
add_dependencies(test_qelocommon qelo_content)

qelo_gtest(test_prefix_once SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/prefix_once.cpp LIBS qelocommon)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/test_module_mgr.cpp)
  get_target_property(_qc_src test_qelocommon SOURCES)
  list(REMOVE_ITEM _qc_src ${CMAKE_CURRENT_SOURCE_DIR}/test_module_mgr.cpp)
  set_target_properties(test_qelocommon PROPERTIES SOURCES "${_qc_src}")
  qelo_gtest(test_module_mgr SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_module_mgr.cpp LIBS qelo_test_probes)
endif()
