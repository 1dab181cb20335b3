# Stand-ins for the full scan module's neighbours that are not built yet (scan control, the on-demand scan
# module): one source, one library per role. They go once the real modules land.
foreach(_s IN ITEMS "scanctrl:1" "ods:2")
  string(REPLACE ":" ";" _f "${_s}")
  list(GET _f 0 _name)
  list(GET _f 1 _role)
  qelo_module(standin_${_name} ${CMAKE_CURRENT_SOURCE_DIR}/probes/scanroad_standin.cpp)
  target_compile_definitions(standin_${_name} PRIVATE STANDIN_ROLE=${_role})
endforeach()
