# The Windows build of the whole project: gravelin.exe, gravelin-watch.exe and
# gravelin-send.exe from the same sources as on Linux, cross-built with
# cmake/mingw-w64.cmake against the static Qt of tools/build_qt_windows.sh,
# the window's tests that need no Linux namespaces, and the windows-x64 zip.
# Included from the top-level CMakeLists.txt right after the options; does
# nothing on other systems.
if(NOT WIN32)
  return()
endif()

# The programs' icons and version blocks are resource scripts.
enable_language(RC)

# The Windows API level (Windows 10) comes with the platform layer, which
# every program and test links.

if(MINGW)
  # Each program is one file that imports only Windows' own DLLs: no
  # libgcc_s_seh-1.dll, libstdc++-6.dll or libwinpthread-1.dll beside it.
  add_link_options(-static)
endif()

# Files for the zip: the programs at its top, beside the README.
set(CMAKE_INSTALL_BINDIR .)

# Benchmarks and fuzzers measure the Linux receive paths; the tests in
# tests/CMakeLists.txt include the namespace fixture, which is Linux only.
set(GRAVELIN_BUILD_BENCH OFF)
set(GRAVELIN_BUILD_FUZZ OFF)
set(GRAVELIN_WINDOWS_TESTS ${GRAVELIN_BUILD_TESTS})
set(GRAVELIN_BUILD_TESTS OFF)
if(GRAVELIN_WINDOWS_TESTS)
  # Here, in the top folder's own reading: called from the deferred call
  # below, it would write no test list for ctest.
  enable_testing()
endif()

find_program(GRAVELIN_MINGW_STRIP NAMES x86_64-w64-mingw32-strip)
if(GRAVELIN_MINGW_STRIP)
  set(CMAKE_STRIP ${GRAVELIN_MINGW_STRIP})
endif()

# The tests of the window and its models, and of the logic under them, that
# run on Windows as they are: none needs a Linux namespace, /proc or a shell.
# Left out: test_window_socket and test_window_traffic start the window on the
# loopback adapter "lo", which Windows (and wine) does not list as an adapter;
# test_watch serves metrics; test_ipv4_text checks against the Linux socket
# headers; test_program, test_packaging and test_gravelin_send run the Linux
# programs and packages. The Windows socket path is covered by the backends'
# tests and the end-to-end test (windows/tests/test_windows_flow.cpp).
set(GRAVELIN_WINDOWS_TEST_PROGRAMS
  test_command_line
  test_documentation_url
  test_flow_analyzer
  test_flow_table
  test_formatting
  test_group_result
  test_group_text
  test_interface_config
  test_joins_parser
  test_settings_file
  test_settings_stream
  test_start_request
  test_theme_resources
  test_user_guide
  test_window_joins
  test_window_settings
  test_window_shell
  test_worker_set)

# Version information and the icon of each program, as Explorer shows them.
function(gravelin_windows_resources target description)
  set(GRAVELIN_RC_ICON ${PROJECT_SOURCE_DIR}/icon/gravelin.ico)
  set(GRAVELIN_RC_DESCRIPTION ${description})
  set(GRAVELIN_RC_FILE ${target}.exe)
  set(GRAVELIN_RC_VERSION_COMMAS ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0)
  configure_file(${PROJECT_SOURCE_DIR}/windows/program.rc.in ${PROJECT_BINARY_DIR}/windows/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/windows/${target}.rc)
endfunction()

# Runs once the whole project has been read, when every target exists.
function(gravelin_windows_finish)
  # A window program: started from Explorer it opens no console beside the window.
  set_target_properties(gravelin PROPERTIES WIN32_EXECUTABLE ON)
  gravelin_windows_resources(gravelin "Gravelin, IPv4 multicast delivery checker")
  gravelin_windows_resources(gravelin-watch "Gravelin receiver for terminals and scripts")
  gravelin_windows_resources(gravelin-send "Gravelin multicast sender")

  if(GRAVELIN_WINDOWS_TESTS)
    include(${PROJECT_SOURCE_DIR}/windows/app_tests.cmake)
  endif()
  include(${PROJECT_SOURCE_DIR}/windows/package.cmake)
endfunction()
cmake_language(DEFER CALL gravelin_windows_finish)
