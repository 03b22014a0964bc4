# Run by the layer_include_rules test (see LayerCheck.cmake):
#   cmake -DBUILD_DIR=... -DCONFIG=... -DALLOWED=probe;... -DFORBIDDEN=probe=header;... -P check_layers.cmake
# ALLOWED probes must compile; each FORBIDDEN one must fail because its
# header is not found.
cmake_minimum_required(VERSION 3.22)

set(config_args "")
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} ${config_args} --target ${ALLOWED}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "An include that the layers allow does not compile:\n${output}")
endif()
list(LENGTH ALLOWED allowed_count)
message(STATUS "${allowed_count} allowed includes compile")

set(failures 0)
foreach(entry ${FORBIDDEN})
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 probe)
  list(GET parts 1 header)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} ${config_args} --target ${probe}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REPLACE "." "\\." header_pattern "${header}")
  # gcc, clang and MSVC, in that order.
  if(result EQUAL 0)
    message(SEND_ERROR "${probe}: including ${header} compiles, but the layer may not use it")
    math(EXPR failures "${failures} + 1")
  elseif(NOT output MATCHES "${header_pattern}: No such file|'${header_pattern}' file not found|Cannot open include file: '${header_pattern}'")
    message(SEND_ERROR "${probe}: fails, but not for want of ${header}:\n${output}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${probe}: ${header} not found, as it should be")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer rule(s) not enforced")
endif()
