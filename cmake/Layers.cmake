# The layers of the code and the options every target shares.
#
#   gravelin_options       INTERFACE target: C++20 and the warnings every one
#                          of our targets is built with (and kept free of)
#   gravelin_layer(T DIR)  a static library T of the sources in DIR whose
#                          headers other targets see only by linking T
#
# Headers are included by their folder ("platform/udp_socket.h"). A layer's
# folder is not reached through the source tree's root: each layer gets a
# folder of its own in the build tree that holds a link to that layer alone, and
# only targets that link the layer have it on their include path. So an
# include of a layer that a target does not link (an upward one, say engine/
# including workers/) fails to compile instead of working by accident.
#
# Included by the top-level project and by the ones that build a part alone
# (windows/, tools/), so it relies on nothing but itself.
include_guard(GLOBAL)

get_filename_component(GRAVELIN_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

add_library(gravelin_options INTERFACE)
target_compile_features(gravelin_options INTERFACE cxx_std_20)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(gravelin_options INTERFACE -Wall -Wextra)
elseif(MSVC)
  target_compile_options(gravelin_options INTERFACE /W4)
endif()

# The include folder that shows layer DIR and nothing else; sets OUT to it.
# Where the system cannot make links, the source root stands in and the rule
# goes unchecked (said once, at configure time).
function(gravelin_layer_include_root dir out)
  set(root ${CMAKE_BINARY_DIR}/layers/${dir})
  set(link ${root}/${dir})
  set(target ${GRAVELIN_SOURCE_ROOT}/${dir})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
    if(NOT current STREQUAL target)
      # The source tree moved (a worktree, a copied build folder).
      file(REMOVE ${link})
    endif()
  endif()
  if(NOT EXISTS ${link})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${target} ${link} RESULT result SYMBOLIC)
    if(NOT result STREQUAL "0")
      message(WARNING "Cannot link ${link} to ${target} (${result}); the layers' include rules are not checked in this build")
      set(${out} ${GRAVELIN_SOURCE_ROOT} PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# A static library TARGET of DIR's sources (DIR relative to the source root).
# Portable files have no suffix; files ending in _linux or _windows are built
# only on that system. main.cpp is a program's own and stays out, and so do
# the files named after EXCLUDE.
function(gravelin_layer target dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "EXCLUDE")
  set(folder ${GRAVELIN_SOURCE_ROOT}/${dir})
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp ${folder}/*.h)
  list(FILTER sources EXCLUDE REGEX "_(linux|windows)\\.(cpp|h)$")
  list(REMOVE_ITEM sources ${folder}/main.cpp)
  if(WIN32)
    file(GLOB os_sources CONFIGURE_DEPENDS ${folder}/*_windows.cpp ${folder}/*_windows.h)
  else()
    file(GLOB os_sources CONFIGURE_DEPENDS ${folder}/*_linux.cpp ${folder}/*_linux.h)
  endif()
  foreach(name ${arg_EXCLUDE})
    list(REMOVE_ITEM sources ${folder}/${name})
  endforeach()
  add_library(${target} STATIC ${sources} ${os_sources})
  gravelin_layer_include_root(${dir} include_root)
  target_include_directories(${target} PUBLIC ${include_root})
  target_link_libraries(${target} PRIVATE gravelin_options)
  set_property(TARGET ${target} PROPERTY GRAVELIN_LAYER ${dir})
endfunction()
