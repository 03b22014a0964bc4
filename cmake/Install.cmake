# Installing Gravelin, and packing the installed tree as a Debian package:
#   cmake --install <build> --prefix /usr/local
#   cd <build> && cpack            (DEB)
# gravelin-send installs itself from tools/; CPack packs whatever the
# project installs, so it lands in the same package.
# The Windows build is packed as a zip instead (windows/package.cmake).
if(WIN32)
  return()
endif()

include(GNUInstallDirs)

install(TARGETS gravelin gravelin-watch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The watch as a service: a unit template (systemd looks in lib/systemd/system
# under /usr, whatever the library folder's name) and an example of the
# environment file each instance reads.
configure_file(${PROJECT_SOURCE_DIR}/packaging/gravelin-watch@.service
               ${PROJECT_BINARY_DIR}/packaging/gravelin-watch@.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/gravelin-watch@.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/watch-example.env DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/gravelin.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# 16 to 256 px and scalable, drawn by tools/make_icon.py.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/icon/hicolor
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/io.github.gravelin.gravelin.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# CMAKE_INSTALL_DOCDIR is share/doc/gravelin, after the project's name.
install(FILES ${PROJECT_SOURCE_DIR}/help/user_guide.html
              ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
  install(FILES ${gravelin_compressed_dir}/gravelin.1.gz ${gravelin_compressed_dir}/gravelin-send.1.gz
                ${gravelin_compressed_dir}/gravelin-watch.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${gravelin_compressed_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/man/gravelin.1 ${PROJECT_SOURCE_DIR}/packaging/man/gravelin-send.1
                ${PROJECT_SOURCE_DIR}/packaging/man/gravelin-watch.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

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
# Debian's modes whatever the packager's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Help > Documentation opens the guide through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the
# extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Gravelin opens a UDP socket on a chosen network adapter and port, joins and
leaves IPv4 multicast groups on it, and shows every sender with its byte
count, rate and latest datagram as a hex dump. Beside it, the host's own table
of group memberships is shown and changes are highlighted as they happen.
The companion command gravelin-send sends numbered datagrams to a group at a
steady rate. The command gravelin-watch receives the same way without a
window: a live table on a terminal, JSON Lines for scripts, expectations with
an exit status for CI, and Prometheus metrics, also as a systemd service.")

# The platform plugin is loaded at run time, so no library scan finds it.
set(gravelin_runtime_plugins "qt6-qpa-plugins")
find_program(GRAVELIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(GRAVELIN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${gravelin_runtime_plugins}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libqt6widgets6 (>= 6.4), libqt6gui6 (>= 6.4), libqt6core6 (>= 6.4), libqt6httpserver6 (>= 6.4), ${gravelin_runtime_plugins}")
endif()

include(CPack)
