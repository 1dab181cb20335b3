# qelo_agent_cmd speaks the command socket's framing, declared by the command handler.
target_include_directories(qelo_agent_cmd PRIVATE ${PROJECT_SOURCE_DIR}/modules/cmdhandler)
