# The top-N caches of this module print their reports with cJSON.
target_link_libraries(qelo_scanctrl_objs PUBLIC PkgConfig::CJSON)
target_link_libraries(qelo_scanctrl PUBLIC PkgConfig::CJSON)
