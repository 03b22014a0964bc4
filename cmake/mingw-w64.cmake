# Cross-compiling for 64-bit Windows with mingw-w64 (Debian:
# g++-mingw-w64-x86-64-posix). The posix flavour is the one with std::thread
# and std::mutex. Programs built with it run here under wine.
#
# The whole project (window, watch, sender, tests) needs a Qt built for
# Windows; tools/build_qt_windows.sh makes one and prints where it is:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DGRAVELIN_WINDOWS_QT=$(tools/build_qt_windows.sh)
# Without GRAVELIN_WINDOWS_QT the script's cache folder is looked in. The
# Windows backends alone (windows/CMakeLists.txt) need no Qt.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GRAVELIN_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${GRAVELIN_MINGW_TRIPLET}-gcc-posix ${GRAVELIN_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${GRAVELIN_MINGW_TRIPLET}-g++-posix ${GRAVELIN_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${GRAVELIN_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${GRAVELIN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Qt for Windows: searched below its own prefix, with the build machine's
# Qt of the same version as the host Qt whose moc, rcc and uic generate code.
if(NOT GRAVELIN_WINDOWS_QT)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../tools/build_qt_windows.sh --prefix
                  OUTPUT_VARIABLE gravelin_cached_qt OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(gravelin_cached_qt AND EXISTS ${gravelin_cached_qt}/.complete)
    set(GRAVELIN_WINDOWS_QT ${gravelin_cached_qt})
  endif()
endif()
if(GRAVELIN_WINDOWS_QT)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${GRAVELIN_WINDOWS_QT})
  list(PREPEND CMAKE_PREFIX_PATH ${GRAVELIN_WINDOWS_QT})
  if(NOT QT_HOST_PATH)
    set(QT_HOST_PATH /usr)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
  endif()
endif()
# Checks the compiler makes (try_compile) read this file again; they see the same Qt.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GRAVELIN_WINDOWS_QT)

# Lets ctest start the test programs through wine when it is installed.
find_program(GRAVELIN_WINE NAMES wine wine64)
if(GRAVELIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GRAVELIN_WINE})
endif()
