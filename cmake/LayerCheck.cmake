# The test that the layers' include rules hold in this build: for every layer,
# a file that includes a header of each other layer is compiled with that
# layer's own settings (its include folders and the libraries it links). It
# must compile where the layer may use the other one and fail with "header not
# found" everywhere else. The table below is the rule; the build files are
# what is checked against it.
#
# Included by the top-level CMakeLists.txt once every layer's target exists.

# layer  target  a header of it  the layers it may include besides itself
set(gravelin_layer_table
  "platform|gravelin_platform|platform/ipv4_text.h|"
  "base|gravelin_base|base/logging.h|"
  "engine|gravelin_engine|engine/flow_figures.h|base platform"
  "settings|gravelin_settings|settings/preferences.h|base"
  "workers|gravelin_workers|workers/worker_signals.h|base engine platform"
  "app|gravelin_app|app/group_text.h|base engine platform settings workers"
  "watch|gravelin_watch_core|watch/watch_options.h|engine platform workers")

set(gravelin_layer_names "")
foreach(row ${gravelin_layer_table})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 target)
  list(GET fields 2 header)
  list(APPEND gravelin_layer_names ${name})
  set(gravelin_layer_target_${name} ${target})
  set(gravelin_layer_header_${name} ${header})
  if(NOT TARGET ${target})
    message(FATAL_ERROR "LayerCheck: no target ${target} for layer ${name}")
  endif()
endforeach()

set(allowed_probes "")
set(forbidden_probes "")
foreach(row ${gravelin_layer_table})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 3 may_use)
  string(REPLACE " " ";" may_use "${may_use}")
  set(target ${gravelin_layer_target_${name}})
  get_target_property(layer_dirs ${target} INCLUDE_DIRECTORIES)
  get_target_property(layer_links ${target} LINK_LIBRARIES)
  foreach(other ${gravelin_layer_names})
    if(other STREQUAL name)
      continue()
    endif()
    set(probe layer_probe_${name}_uses_${other})
    set(source ${CMAKE_BINARY_DIR}/layer_probes/${probe}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${gravelin_layer_header_${other}}\"\n")
    add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${source})
    set_target_properties(${probe} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
    target_include_directories(${probe} PRIVATE ${layer_dirs})
    if(layer_links)
      target_link_libraries(${probe} PRIVATE ${layer_links})
    endif()
    if(other IN_LIST may_use)
      list(APPEND allowed_probes ${probe})
    else()
      list(APPEND forbidden_probes "${probe}=${gravelin_layer_header_${other}}")
    endif()
  endforeach()
endforeach()

# Builds the probes of this very build folder, so it must not run beside
# another build of it; nothing else in the test suite builds.
add_test(NAME layer_include_rules
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DCONFIG=$<CONFIG>
          "-DALLOWED=${allowed_probes}" "-DFORBIDDEN=${forbidden_probes}"
          -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake)
set_tests_properties(layer_include_rules PROPERTIES LABELS build TIMEOUT 600)
