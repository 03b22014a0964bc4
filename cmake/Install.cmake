# Installing Gravelin, and packing the installed tree as Debian packages:
#   cmake --install <build> --prefix /usr/local
#   cd <build> && cpack            (DEB)
# Three packages, one per install component, so a headless host takes no GUI:
#   gravelin        the window, its guide, desktop entry, icons, metadata
#   gravelin-watch  the receiver without a window (Qt Core and Network), its
#                   service units and the scripts that tell systemd about them
#   gravelin-send   the sender (no Qt at all), installed from tools/, for the
#                   hosts at the other end
# The maintainer is a setting: -DGRAVELIN_PACKAGE_MAINTAINER="Name <address>",
# or the DEBFULLNAME and DEBEMAIL that Debian's own tools read.
# The Windows build is packed as a zip instead (windows/package.cmake).
if(WIN32)
  return()
endif()

include(GNUInstallDirs)

# Whatever names no component is the window's.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME gravelin)
set(gravelin_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc)

install(TARGETS gravelin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gravelin)
install(TARGETS gravelin-watch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gravelin-watch)
# The watch as a service: a unit template for the system's manager and one for
# a user's, and an example of the environment file each instance reads. The
# units name the program by its full path, which is known only when
# installing: a package installs under /usr whatever prefix the tree was
# configured with, and `cmake --install --prefix` may name another. So they
# are made and placed by the install step itself:
#   system unit  PREFIX/lib/systemd/system (found for /usr and /usr/local)
#   user unit    /usr/lib/systemd/user for /usr, else PREFIX/share/systemd/user
#                (found for /usr/local and ~/.local, the user's data folder)
install(CODE "set(gravelin_unit_bindir \"${CMAKE_INSTALL_BINDIR}\")
set(gravelin_unit_datadir \"${CMAKE_INSTALL_DATADIR}\")
set(gravelin_unit_sources \"${PROJECT_SOURCE_DIR}/packaging\")
set(gravelin_unit_outputs \"${PROJECT_BINARY_DIR}/packaging/units\")" COMPONENT gravelin-watch)
install(CODE [[
if(IS_ABSOLUTE "${gravelin_unit_bindir}")
  set(GRAVELIN_WATCH_PROGRAM "${gravelin_unit_bindir}/gravelin-watch")
else()
  set(GRAVELIN_WATCH_PROGRAM "${CMAKE_INSTALL_PREFIX}/${gravelin_unit_bindir}/gravelin-watch")
endif()
configure_file("${gravelin_unit_sources}/gravelin-watch@.service"
               "${gravelin_unit_outputs}/system/gravelin-watch@.service" @ONLY)
configure_file("${gravelin_unit_sources}/user/gravelin-watch@.service"
               "${gravelin_unit_outputs}/user/gravelin-watch@.service" @ONLY)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(gravelin_user_units "/usr/lib/systemd/user")
else()
  set(gravelin_user_units "${CMAKE_INSTALL_PREFIX}/${gravelin_unit_datadir}/systemd/user")
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${gravelin_unit_outputs}/system/gravelin-watch@.service")
file(INSTALL DESTINATION "${gravelin_user_units}" TYPE FILE
     FILES "${gravelin_unit_outputs}/user/gravelin-watch@.service")
]] COMPONENT gravelin-watch)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/watch-example.env DESTINATION ${gravelin_docdir}/gravelin-watch/examples
        COMPONENT gravelin-watch)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/gravelin.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# 16 to 256 px and scalable, drawn by tools/make_icon.py.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/icon/hicolor
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/io.github.gravelin.gravelin.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# Every package has its own share/doc/PACKAGE with the copyright and the
# changelog, as Debian asks.
install(FILES ${PROJECT_SOURCE_DIR}/help/user_guide.html DESTINATION ${gravelin_docdir}/gravelin COMPONENT gravelin)
foreach(package gravelin gravelin-watch gravelin-send)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${gravelin_docdir}/${package} COMPONENT ${package})
endforeach()

# Manual pages and the changelog are installed compressed, as Debian wants
# them: gzip -9 without a name or time stamp, so the package is reproducible.
# Made at build time and tied to the program, so building only the programs
# before cpack is enough.
set(gravelin_compressed_dir ${PROJECT_BINARY_DIR}/packaging)
find_program(GRAVELIN_GZIP gzip)
if(GRAVELIN_GZIP)
  set(gravelin_compressed_files "")
  foreach(source man/gravelin.1 man/gravelin-send.1 man/gravelin-watch.1 changelog)
    get_filename_component(name ${source} NAME)
    set(output ${gravelin_compressed_dir}/${name}.gz)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/${source} ${gravelin_compressed_dir}/${name}
      COMMAND ${GRAVELIN_GZIP} -9nf ${gravelin_compressed_dir}/${name}
      DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${source}
      COMMENT "Compressing ${source}"
      VERBATIM)
    list(APPEND gravelin_compressed_files ${output})
  endforeach()
  add_custom_target(gravelin_compressed_docs DEPENDS ${gravelin_compressed_files})
  add_dependencies(gravelin gravelin_compressed_docs)
  set(gravelin_man_suffix .1.gz)
  set(gravelin_changelog ${gravelin_compressed_dir}/changelog.gz)
  set(gravelin_man_dir ${gravelin_compressed_dir})
else()
  set(gravelin_man_suffix .1)
  set(gravelin_changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
  set(gravelin_man_dir ${PROJECT_SOURCE_DIR}/packaging/man)
endif()
foreach(package gravelin gravelin-watch gravelin-send)
  install(FILES ${gravelin_man_dir}/${package}${gravelin_man_suffix} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${package})
  install(FILES ${gravelin_changelog} DESTINATION ${gravelin_docdir}/${package} COMPONENT ${package})
endforeach()

set(GRAVELIN_PACKAGE_MAINTAINER "" CACHE STRING
    "Maintainer field of the Debian packages, \"Name <address>\"; empty: DEBFULLNAME <DEBEMAIL> from the environment")
set(gravelin_maintainer "${GRAVELIN_PACKAGE_MAINTAINER}")
if(gravelin_maintainer STREQUAL "" AND DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(gravelin_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gravelin)
set(CPACK_PACKAGE_VENDOR "Gravelin")
set(CPACK_PACKAGE_CONTACT "${gravelin_maintainer}")
# Each package's summary is the first line of its description below. CPack
# would put one summary for all (the project's description) above each, unless
# it is CPack's own default text, which it knows to leave out.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_INSTALL_DIRECTORY gravelin)
# Stops cpack with a plain reason when no maintainer is set.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProject.cmake)
# The tree is built with debug information; the packages do not need it.
set(CPACK_STRIP_FILES ON)
# Debian's modes whatever the packager's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL gravelin gravelin-watch gravelin-send)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_GRAVELIN_PACKAGE_NAME gravelin)
set(CPACK_DEBIAN_GRAVELIN-WATCH_PACKAGE_NAME gravelin-watch)
set(CPACK_DEBIAN_GRAVELIN-SEND_PACKAGE_NAME gravelin-send)

# The summary line, then the extended description.
set(CPACK_COMPONENT_GRAVELIN_DESCRIPTION "${PROJECT_DESCRIPTION}
Gravelin opens a UDP socket on a chosen network adapter and port, joins and
leaves IPv4 multicast groups on it, and shows every sender with its byte
count, rate and latest datagram as a hex dump. Beside it, the host's own table
of group memberships is shown and changes are highlighted as they happen.
The sender and the receiver without a window are in the packages
gravelin-send and gravelin-watch.")
set(CPACK_COMPONENT_GRAVELIN-WATCH_DESCRIPTION "IPv4 multicast receiver for terminals, scripts and services
gravelin-watch joins IPv4 multicast groups on an adapter and counts every
sender's datagrams, loss, order and jitter, without a window: a live table on
a terminal, JSON Lines for scripts, expectations with an exit status for CI,
and Prometheus metrics, also as a systemd service (gravelin-watch@.service).
It needs Qt Core and Network only.")
set(CPACK_COMPONENT_GRAVELIN-SEND_DESCRIPTION "IPv4 multicast test sender
gravelin-send sends numbered datagrams to an IPv4 multicast group or a unicast
address at a steady rate, for Gravelin and gravelin-watch to count on the
receiving hosts. It needs no libraries beyond the C++ runtime.")

# The platform plugin is loaded at run time, so no library scan finds it.
set(gravelin_runtime_plugins "qt6-qpa-plugins")
find_program(GRAVELIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(GRAVELIN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_GRAVELIN_PACKAGE_DEPENDS "${gravelin_runtime_plugins}")
else()
  set(CPACK_DEBIAN_GRAVELIN_PACKAGE_DEPENDS
      "libqt6widgets6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6network6 (>= 6.4), libqt6core6 (>= 6.4), ${gravelin_runtime_plugins}")
  set(CPACK_DEBIAN_GRAVELIN-WATCH_PACKAGE_DEPENDS "libqt6network6 (>= 6.4), libqt6core6 (>= 6.4)")
endif()
# Help > Documentation opens the guide through xdg-open.
set(CPACK_DEBIAN_GRAVELIN_PACKAGE_RECOMMENDS "xdg-utils, gravelin-send")
set(CPACK_DEBIAN_GRAVELIN_PACKAGE_SUGGESTS "gravelin-watch")
set(CPACK_DEBIAN_GRAVELIN-WATCH_PACKAGE_SUGGESTS "gravelin-send, prometheus")
# systemd learns of the units on installation and forgets them on removal;
# running instances are stopped before their program goes, restarted after
# an upgrade.
set(CPACK_DEBIAN_GRAVELIN-WATCH_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/gravelin-watch/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/gravelin-watch/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/gravelin-watch/postrm)

include(CPack)
