# The windows-x64 zip, made in the build folder with
#   cpack                  -> gravelin-<version>-windows-x64.zip
# One folder of that name holds the three programs (static: no DLLs beside
# them; the window's themes, icon and guide are built into gravelin.exe), the
# guide to read without the program, the README for Windows and the licence.
# Included by cmake/Windows.cmake once the project's targets exist;
# gravelin-send installs itself from tools/.
install(TARGETS gravelin gravelin-watch RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/help/user_guide.html DESTINATION help)
configure_file(${PROJECT_SOURCE_DIR}/windows/README.txt.in ${PROJECT_BINARY_DIR}/windows/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/windows/LICENSE.txt COPYONLY)
install(FILES ${PROJECT_BINARY_DIR}/windows/README.txt ${PROJECT_BINARY_DIR}/windows/LICENSE.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME gravelin)
set(CPACK_PACKAGE_VENDOR "Gravelin")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME gravelin-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Built with debug information for our own code; the zip does not need it.
set(CPACK_STRIP_FILES ON)
include(CPack)
