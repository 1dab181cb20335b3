# The quarantine and the scan hash step: hashes come through the metadata query client, and copies of
# suspicious files are kept as the dedup cache decides.
target_link_libraries(qelo_scanctrl_objs PUBLIC qelo_utilMetaInv brisel)
target_link_libraries(qelo_scanctrl PUBLIC qelo_utilMetaInv brisel)
