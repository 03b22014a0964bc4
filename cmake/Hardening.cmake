# Hardening of the optimised builds (Release, RelWithDebInfo, MinSizeRel),
# which the package is made from: the programs read datagrams from anyone on
# the network. Applied to every target created after this file is included.
#
#   _FORTIFY_SOURCE   checked string and memory functions (3 where the
#                     compiler can size objects at run time, else 2); it
#                     does nothing without optimisation, hence release only
#   -fstack-protector-strong, -fstack-clash-protection
#   -z relro -z now   full RELRO: the relocation tables are read-only once
#                     every symbol is bound at start
#   PIE               position-independent executables, for address space
#                     layout randomisation
#
# Left off in sanitizer and fuzzing builds, whose runtimes replace the same
# functions and would report on the fortified wrappers instead of our code,
# and off with -DGRAVELIN_HARDENING=OFF.

option(GRAVELIN_HARDENING "Harden the optimised builds (fortify, stack protector, full RELRO, PIE)" ON)

set(gravelin_hardening_blocked "")
if(NOT GRAVELIN_HARDENING)
  set(gravelin_hardening_blocked "GRAVELIN_HARDENING is OFF")
elseif(GRAVELIN_BUILD_FUZZ)
  set(gravelin_hardening_blocked "fuzzing build")
elseif(NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
  set(gravelin_hardening_blocked "not an ELF platform")
else()
  foreach(variable CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS CMAKE_CXX_FLAGS_RELEASE
                   CMAKE_CXX_FLAGS_RELWITHDEBINFO CMAKE_CXX_FLAGS_MINSIZEREL)
    if("${${variable}}" MATCHES "-fsanitize")
      set(gravelin_hardening_blocked "sanitizer build (${variable})")
    endif()
  endforeach()
endif()

if(gravelin_hardening_blocked)
  message(STATUS "Hardening: off (${gravelin_hardening_blocked})")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

check_pie_supported(OUTPUT_VARIABLE gravelin_pie_message LANGUAGES CXX)
if(CMAKE_CXX_LINK_PIE_SUPPORTED)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
else()
  message(WARNING "Hardening: the linker cannot make PIE executables: ${gravelin_pie_message}")
endif()

# Level 3 needs __builtin_dynamic_object_size (gcc 12, clang 9); with an older
# compiler the C library would quietly fall back to level 2 anyway.
check_cxx_source_compiles([[
#if !defined(__has_builtin) || !__has_builtin(__builtin_dynamic_object_size)
#error no dynamic object size
#endif
int main() { return 0; }
]] GRAVELIN_HAVE_FORTIFY_3)
if(GRAVELIN_HAVE_FORTIFY_3)
  set(gravelin_fortify_level 3)
else()
  set(gravelin_fortify_level 2)
endif()

check_cxx_compiler_flag(-fstack-protector-strong GRAVELIN_HAVE_STACK_PROTECTOR_STRONG)
check_cxx_compiler_flag(-fstack-clash-protection GRAVELIN_HAVE_STACK_CLASH_PROTECTION)

set(gravelin_release_configs "Release,RelWithDebInfo,MinSizeRel")
# Some compilers (Ubuntu's gcc) define _FORTIFY_SOURCE already; undefining it
# first avoids a redefinition warning in every file.
set(gravelin_hardening_compile -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${gravelin_fortify_level})
if(GRAVELIN_HAVE_STACK_PROTECTOR_STRONG)
  list(APPEND gravelin_hardening_compile -fstack-protector-strong)
endif()
if(GRAVELIN_HAVE_STACK_CLASH_PROTECTION)
  list(APPEND gravelin_hardening_compile -fstack-clash-protection)
endif()

add_compile_options("$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:${gravelin_release_configs}>>:${gravelin_hardening_compile}>")
add_link_options("$<$<CONFIG:${gravelin_release_configs}>:LINKER:-z,relro,-z,now>")

if(CMAKE_CONFIGURATION_TYPES)
  message(STATUS "Hardening: on in ${gravelin_release_configs} (fortify level ${gravelin_fortify_level})")
elseif(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  message(STATUS "Hardening: on (fortify level ${gravelin_fortify_level})")
else()
  message(STATUS "Hardening: off (${CMAKE_BUILD_TYPE} build; only optimised builds are hardened)")
endif()
