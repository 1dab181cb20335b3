target_link_libraries(qelo_cmdhandler PRIVATE PkgConfig::CJSON)
