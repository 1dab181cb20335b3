# bench_pirk_archives drives the stand-in scan engine directly and builds its archives with minizip.
target_link_libraries(bench_pirk_archives PRIVATE pirk PkgConfig::MINIZIP)
target_include_directories(bench_pirk_archives PRIVATE ${PROJECT_SOURCE_DIR}/bench)
