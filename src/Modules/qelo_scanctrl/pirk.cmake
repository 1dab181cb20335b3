# The module binds the scan engine through scanctrl_engine_iface.h, which includes the engine's header.
target_link_libraries(qelo_scanctrl_objs PUBLIC pirk)
target_link_libraries(qelo_scanctrl PUBLIC pirk)
