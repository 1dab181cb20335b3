# bench_pirk_archives drives the stand-in scan engine directly and builds its archives with the engine tests'
# helpers.
target_sources(bench_pirk_archives PRIVATE ${PROJECT_SOURCE_DIR}/tests/platform/pirk/pirk_fixture.cpp)
target_link_libraries(bench_pirk_archives PRIVATE pirk PkgConfig::MINIZIP OpenSSL::Crypto)
target_include_directories(bench_pirk_archives PRIVATE ${PROJECT_SOURCE_DIR}/bench ${PROJECT_SOURCE_DIR}/tests/platform/pirk)
