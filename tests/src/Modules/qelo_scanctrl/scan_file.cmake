# The scanning and action tests share a fixture (the metadata module loaded as engine.cmake provides it)
# and act on real files through the scan scheduling module's own plug-in.
target_sources(test_sapscan PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/scan_file_fixture.cpp)
target_link_libraries(test_sapscan PRIVATE qelo_amscan)
