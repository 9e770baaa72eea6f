# `make package` (CPack): one Debian package with everything
# cmake/ZarvoInstall.cmake installs. Its dependencies on shared libraries
# come from dpkg-shlibdeps; what building against the headers needs is
# recommended. The top-level Makefile builds it in a tree of its own,
# configured for the prefix /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarvo)
set(CPACK_PACKAGE_VENDOR "zarvo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Robotic device transport, simulator, command-line tool and Octave plug-ins")
set(CPACK_PACKAGE_DESCRIPTION
  "libzarvo (the ostrand transport, the device messages and the C client),\n\
the ost tool, the zv_sim simulated device, the zv_update and\n\
zv_getdeviceinfo plug-ins for GNU Octave, headers, a CMake package and\n\
pkg-config files.")
set(CPACK_PACKAGE_CONTACT "zarvo developers <zarvo@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "octave, libprotobuf-dev, libzmq3-dev, cppzmq-dev, pkg-config")
set(CPACK_STRIP_FILES OFF)
include(CPack)
