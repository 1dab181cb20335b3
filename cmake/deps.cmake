# Outside libraries, all from Debian's packages. Link the imported targets named here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gthread-2.0)      # PkgConfig::GLIB
find_package(OpenSSL 3 REQUIRED)                                            # OpenSSL::Crypto OpenSSL::SSL
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)                     # PkgConfig::EXPAT
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)               # PkgConfig::TINYXML2
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)                  # PkgConfig::CJSON
pkg_check_modules(LIBBSD REQUIRED IMPORTED_TARGET libbsd)                   # PkgConfig::LIBBSD (<bsd/sys/tree.h>)
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.2)                      # PkgConfig::LUA
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)                 # PkgConfig::MINIZIP
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)                 # PkgConfig::SQLITE3

# wxWidgets base (non-GUI) through wx-config: target qelo_wxbase
find_program(WX_CONFIG wx-config REQUIRED)
execute_process(COMMAND ${WX_CONFIG} --cxxflags base OUTPUT_VARIABLE _wx_cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${WX_CONFIG} --libs base OUTPUT_VARIABLE _wx_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(_wx_cflags UNIX_COMMAND "${_wx_cflags}")
separate_arguments(_wx_libs UNIX_COMMAND "${_wx_libs}")
add_library(qelo_wxbase INTERFACE)
foreach(_f IN LISTS _wx_cflags)
  if(_f MATCHES "^-I(.*)")
    target_include_directories(qelo_wxbase SYSTEM INTERFACE ${CMAKE_MATCH_1})
  elseif(_f MATCHES "^-D(.*)")
    target_compile_definitions(qelo_wxbase INTERFACE ${CMAKE_MATCH_1})
  endif()
endforeach()
target_link_libraries(qelo_wxbase INTERFACE ${_wx_libs})

if(QELO_TESTS)
  find_package(GTest REQUIRED)                                              # GTest::gtest GTest::gtest_main GTest::gmock
endif()
if(QELO_BENCH)
  find_package(benchmark REQUIRED)                                          # benchmark::benchmark
endif()
