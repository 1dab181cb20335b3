# qelo_event_listen reads the event channel's framing, declared by the command handler.
target_include_directories(qelo_event_listen PRIVATE ${PROJECT_SOURCE_DIR}/modules/cmdhandler)
