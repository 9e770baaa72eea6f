# `make package` (CPack): Debian packages split as Debian splits a library
# and what comes with it, one per install component:
#   libzarvo<SOVERSION>  runtime      the one runtime library (Section libs)
#   libzarvo-dev         development  headers, the CMake package, the
#                                     pkg-config files, the unversioned link,
#                                     the .proto files
#   zarvo-tools          tools        ost and zv_sim, their manual pages and
#                                     bash completion
#   octave-zarvo         octave       the Octave plug-ins, for the Octave ABI
#                                     they were built against
# each with a -dbgsym package of its debug symbols, the binaries themselves
# stripped. Every package carries the machine-readable copyright file and
# the changelog under /usr/share/doc/<package>. Dependencies on shared
# libraries come from dpkg-shlibdeps; the library's own package runs
# ldconfig by trigger (cmake/debian/triggers), not from maintainer scripts
# (cmake/ZarvoDebFixup.cmake removes the ones CPack writes, and does what
# else debhelper would: see there). The top-level
# Makefile builds them in a tree of their own, configured for /usr.
#
# The maintainer: ZV_DEB_MAINTAINER, by default from DEBFULLNAME and
# DEBEMAIL as Debian's own tools take it ("make package MAINTAINER=...").

set(ZV_DEB_REVISION 1 CACHE STRING "Debian revision of the packages")
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(zv_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(zv_default_maintainer "zarvo maintainers <maintainers@zarvo.example>")
endif()
set(ZV_DEB_MAINTAINER "${zv_default_maintainer}" CACHE STRING
  "Maintainer field of the Debian packages: Name <address>")
set(ZV_DEB_VERSION ${PROJECT_VERSION}-${ZV_DEB_REVISION})
set(ZV_DEB_LIB_PACKAGE libzarvo${PROJECT_VERSION_MAJOR})

# The Octave ABI the plug-ins were built against, as the installed Octave
# package provides it (octave-abi-57): a newer Octave would not load them.
set(ZV_OCTAVE_ABI "")
find_program(DPKG_QUERY dpkg-query)
if(DPKG_QUERY)
  execute_process(COMMAND ${DPKG_QUERY} -W -f=\${Provides} octave
    OUTPUT_VARIABLE zv_octave_provides ERROR_QUIET)
  string(REGEX MATCH "octave-abi-[0-9]+" ZV_OCTAVE_ABI "${zv_octave_provides}")
endif()

# Copyright and changelog, installed for every package.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/debian/changelog.Debian
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
add_custom_target(zarvo_deb_changelog ALL
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz)

set(zv_deb_components runtime development tools octave)
set(zv_deb_package_runtime ${ZV_DEB_LIB_PACKAGE})
set(zv_deb_package_development libzarvo-dev)
set(zv_deb_package_tools zarvo-tools)
set(zv_deb_package_octave octave-zarvo)
if(NOT WIN32)
  foreach(c ${zv_deb_components})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
      ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${zv_deb_package_${c}}
      COMPONENT ${c})
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarvo)
set(CPACK_PACKAGE_VENDOR "zarvo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZV_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZV_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZV_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${zv_deb_components})
# CPack moves the debug information of every binary into the -dbgsym
# packages and strips the binaries it leaves (it needs them unstripped to
# do so: no CPACK_STRIP_FILES).
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file of the library's package (libzarvo 0 libzarvo0 (>= V)):
# other packages' dpkg-shlibdeps read it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ost, zv_sim and the plug-ins need libzarvo, which is in a package of this
# same build: dpkg-shlibdeps finds it in the staged tree, and the exact
# version comes from the Depends below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/_CPack_Packages/Linux/DEB/zarvo-${PROJECT_VERSION}-Linux/runtime/usr/${CMAKE_INSTALL_LIBDIR})
set(zv_same "${ZV_DEB_LIB_PACKAGE} (= ${ZV_DEB_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZV_DEB_LIB_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "robotic device transport and client - runtime library
libzarvo is the one runtime library of the zarvo system: the ostrand
transport (UDP multicast discovery, ZeroMQ TCP, protobuf messages), the
device messages and the C client that drives a robotic device or its
simulator.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzarvo-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${zv_same}, libprotobuf-dev, libzmq3-dev, cppzmq-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_RECOMMENDS "pkg-config")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "robotic device transport and client - development files
The headers of the ostrand transport, of the C client (zv_client.h) and of
the device messages, the message schemas, the CMake package (zarvo::transport,
zarvo::client) and the pkg-config files ostrand-transport and zarvo-client,
for programs on libzarvo.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zarvo-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${zv_same}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "robotic device transport - command-line tool and simulated device
ost looks at and takes part in a live system on the ostrand transport:
topics, services, discovery, and why a device is not seen. zv_sim is a
simulated robotic device that answers the device services, for writing
controllers without the hardware.")

set(CPACK_DEBIAN_OCTAVE_PACKAGE_NAME octave-zarvo)
set(CPACK_DEBIAN_OCTAVE_PACKAGE_SECTION math)
if(ZV_OCTAVE_ABI)
  set(CPACK_DEBIAN_OCTAVE_PACKAGE_DEPENDS "${zv_same}, ${ZV_OCTAVE_ABI}")
else()
  set(CPACK_DEBIAN_OCTAVE_PACKAGE_DEPENDS "${zv_same}, octave")
endif()
set(CPACK_COMPONENT_OCTAVE_DESCRIPTION "robotic device plug-ins for GNU Octave
zv_update sends a command to a robotic device's motors and returns its
sensor readings; zv_getdeviceinfo returns the description of the device.
Octave finds them without addpath.")

# After CPack: the library's package keeps only its trigger.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/ZarvoDebFixup.cmake)
include(CPack)
