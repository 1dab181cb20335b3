# The record tests read the JSON texts of the report functions with cJSON.
target_link_libraries(test_qelocommon PRIVATE PkgConfig::CJSON)
