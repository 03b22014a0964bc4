# Read by cpack for each package it makes. A Debian package must name a
# maintainer who answers for it; without one, stop with the reason instead
# of a made-up address or dpkg-deb's own complaint.
if(CPACK_GENERATOR STREQUAL "DEB" AND "${CPACK_PACKAGE_CONTACT}" STREQUAL "")
  message(FATAL_ERROR "No package maintainer: configure with -DGRAVELIN_PACKAGE_MAINTAINER=\"Name <address>\", "
                      "set DEBFULLNAME and DEBEMAIL before configuring, or run cpack -D CPACK_PACKAGE_CONTACT=\"Name <address>\"")
endif()
