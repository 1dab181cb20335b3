# Recording stand-ins for modules outside the system that the command handler sends to: the SAP scan
# settings module (0x564000) and the real-time hook (0x332000).
foreach(_id 564000 332000)
  qelo_module(probe_${_id} ${CMAKE_CURRENT_SOURCE_DIR}/probes/recording_probe.cpp)
  target_compile_definitions(probe_${_id} PRIVATE PROBE_ID=0x${_id})
endforeach()
