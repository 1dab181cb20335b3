# The data-type table tests compare dumps with fixtures kept beside them.
target_compile_definitions(test_sapscan PRIVATE QELO_DT_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
target_compile_definitions(test_sapscan PRIVATE QELO_SCANCTRL_LIB="$<TARGET_FILE:qelo_scanctrl>")
add_dependencies(test_sapscan qelo_scanctrl)
target_link_libraries(test_sapscan PRIVATE ${CMAKE_DL_LIBS})
