# The module takes the cloud reputation client's table from the linked get_sorel_operations (opening
# "libqelo_sorel.so" by name only when that yields nothing); the client brings the handler library.
target_link_libraries(qelo_scanctrl_objs PUBLIC qelo_sorel)
target_link_libraries(qelo_scanctrl PUBLIC qelo_sorel)
