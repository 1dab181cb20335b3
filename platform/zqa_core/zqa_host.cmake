# The agent host's services in the core stand-in: the Lua interpreter and module loader, and archives
# (read through minizip, inflated with zlib).
find_package(ZLIB REQUIRED)
target_link_libraries(zqa_core PUBLIC PkgConfig::LUA PRIVATE PkgConfig::MINIZIP ZLIB::ZLIB)
