# The fake agent speaks the event channel's framing, declared by the command handler.
target_include_directories(qelo_test_support PUBLIC ${PROJECT_SOURCE_DIR}/modules/cmdhandler)
