# The engine is loaded with dlopen here (not linked), so the program can check that dlclose really unloads
# it and that a reloaded engine starts afresh.
qelo_gtest(test_zqinveng_unload SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unload_check.cpp LIBS ${CMAKE_DL_LIBS})
target_include_directories(test_zqinveng_unload PRIVATE ${PROJECT_SOURCE_DIR}/inventory)
target_compile_definitions(test_zqinveng_unload PRIVATE ZQINVENG_PATH="$<TARGET_FILE:zqinveng>")
add_dependencies(test_zqinveng_unload zqinveng)
