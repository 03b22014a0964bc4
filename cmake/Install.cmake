# Installing Gravelin, and packing the installed tree as a Debian package:
#   cmake --install <build> --prefix /usr/local
#   cd <build> && cpack            (DEB)
# gravelin-send installs itself from tools/; CPack packs whatever the
# project installs, so it lands in the same package.

include(GNUInstallDirs)

install(TARGETS gravelin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/gravelin.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/icon/gravelin.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
# CMAKE_INSTALL_DOCDIR is share/doc/gravelin, after the project's name.
install(FILES ${PROJECT_SOURCE_DIR}/help/user_guide.html
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(GRAVELIN_PACKAGE_MAINTAINER "Gravelin maintainers <maintainers@gravelin.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gravelin)
set(CPACK_PACKAGE_VENDOR "Gravelin")
set(CPACK_PACKAGE_CONTACT "${GRAVELIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY gravelin)
# The tree is built with debug information; the package does not need it.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the
# extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Gravelin opens a UDP socket on a chosen network adapter and port, joins and
leaves IPv4 multicast groups on it, and shows every sender with its byte
count, rate and latest datagram as a hex dump. Beside it, the host's own table
of group memberships is shown and changes are highlighted as they happen.
The companion command gravelin-send sends numbered datagrams to a group at a
steady rate.")

# The platform plugin is loaded at run time, so no library scan finds it.
set(gravelin_runtime_plugins "qt6-qpa-plugins")
find_program(GRAVELIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(GRAVELIN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${gravelin_runtime_plugins}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libqt6widgets6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6core6 (>= 6.4), ${gravelin_runtime_plugins}")
endif()

include(CPack)
