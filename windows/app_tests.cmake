# The window's and its models' tests on the Windows build, plus the end-to-end
# test of the window and the sender. Included by cmake/Windows.cmake once the
# project's targets exist; run under wine on a virtual display by
# windows/run_wine_app_tests.sh.
find_package(Qt6 REQUIRED COMPONENTS Test)

# As the Linux tests' support library, without the namespace fixture.
add_library(gravelin_windows_test_support STATIC ${PROJECT_SOURCE_DIR}/tests/window_support.cpp)
target_link_libraries(gravelin_windows_test_support
  PUBLIC gravelin_app gravelin_workers gravelin_settings gravelin_engine gravelin_base gravelin_platform Qt6::Test
  PRIVATE gravelin_options)
target_include_directories(gravelin_windows_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)

# Wine writes nothing to a redirected standard output, so each program writes
# its Qt Test log to a file that the runner prints afterwards.
function(gravelin_windows_qtest name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE gravelin_windows_test_support gravelin_options)
  add_test(NAME windows_${name}
           COMMAND bash ${PROJECT_SOURCE_DIR}/windows/wine_qtest.sh $<TARGET_FILE:${name}>)
  set_tests_properties(windows_${name} PROPERTIES
    ENVIRONMENT "GRAVELIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    TIMEOUT 300)
endfunction()

foreach(name ${GRAVELIN_WINDOWS_TEST_PROGRAMS})
  gravelin_windows_qtest(${name} ${PROJECT_SOURCE_DIR}/tests/${name}.cpp)
endforeach()

gravelin_windows_qtest(test_windows_flow ${PROJECT_SOURCE_DIR}/windows/tests/test_windows_flow.cpp)
target_compile_definitions(test_windows_flow PRIVATE GRAVELIN_SEND_EXE="$<TARGET_FILE:gravelin-send>")
add_dependencies(test_windows_flow gravelin-send)

# The themes' test draws each sheet on a window, a dialog, a message box and a
# menu, then grabs them: about 8 s a case through wine's drawing on the virtual
# display (460 s for its 55 cases here), nearly all of it waiting on wine.
set_tests_properties(windows_test_theme_resources PROPERTIES TIMEOUT 900)
