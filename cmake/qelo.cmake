# Helpers shared by every folder.

# qelo_module(<target> <sources>...): a daemon module or probe loaded with dlopen. -fno-gnu-unique lets
# dlclose really unload it, so a reloaded module starts with fresh globals.
function(qelo_module name)
  add_library(${name} SHARED ${ARGN})
  target_compile_options(${name} PRIVATE -fno-gnu-unique)
  target_link_libraries(${name} PRIVATE qelocommon)
endfunction()

# qelo_gtest(<target> SOURCES ... [LIBS ...] [ENV k=v ...]): one GoogleTest program run by CTest.
function(qelo_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qelo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;${T_ENV}")
endfunction()

# qelo_bench(<target> <sources>...): one Google Benchmark program, built only with -DQELO_BENCH=ON.
function(qelo_bench name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY QELO_BENCHES ${name})
endfunction()

# qelo_include_fragments(): includes every <name>.cmake beside the calling CMakeLists.txt, so that pieces
# written side by side add what they need to a folder without editing its CMakeLists.txt. A macro, so that
# a fragment works in the folder's own scope.
macro(qelo_include_fragments)
  file(GLOB _qelo_frags CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_qelo_frag IN LISTS _qelo_frags)
    include(${_qelo_frag})
  endforeach()
endmacro()
