# The module asks the metadata module and the prevalence module through their query clients, and keeps
# the agent's engine versions file with tinyxml2.
target_link_libraries(qelo_scanctrl_objs PUBLIC qelo_utilMetaInv qelo_utilTavry PkgConfig::TINYXML2)
target_link_libraries(qelo_scanctrl PUBLIC qelo_utilMetaInv qelo_utilTavry PkgConfig::TINYXML2)
