# The exclusion checks match wildcard patterns with the outside wildcard library.
target_link_libraries(qelo_scanctrl_objs PUBLIC quarn)
target_link_libraries(qelo_scanctrl PUBLIC quarn)
