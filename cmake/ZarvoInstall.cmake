# What `cmake --install` puts where (GNUInstallDirs folders):
#   bin/                      ost, zv_sim
#   share/man/man1/           their manual pages (ost-topic-echo.1 ...)
#   share/bash-completion/completions/  their completion
#   lib/<multiarch>/          libzarvo.so.<version>, its SONAME link and the
#                             development link; the CMake package
#                             (cmake/zarvo) and the pkg-config files
#   include/ostrand/transport the transport's public headers
#   include/zv_client.h       the C client
#   include/zarvo/            the generated message headers, the recordings'
#                             reader and writer (Mcap.hh, ProtoSchema.hh)
#   share/zarvo/proto/        the message schemas
#   Octave's site folder      the plug-ins (matlab/CMakeLists.txt)
# The static layers stay in the build tree: everything installed that
# holds the transport is the one runtime library.
#
# Components, one Debian package each (cmake/ZarvoPackage.cmake): runtime
# (the library), development (headers, packages), tools (programs, their
# manual pages and completion), octave (plug-ins). A platform adds its own rules beside these by testing
# its variable (WIN32 ...) here.
include(CMakePackageConfigHelpers)

install(TARGETS ost zv_sim
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# The programs find libzarvo.so in the library folder: by the system's
# search path under /usr (Debian wants no run path there), through a run
# path relative to themselves under any other prefix.
if(NOT WIN32 AND NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  file(RELATIVE_PATH zv_bin_to_lib
    /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(ost zv_sim PROPERTIES
    INSTALL_RPATH "$ORIGIN/${zv_bin_to_lib}")
endif()

# Manual pages of ost (one per verb and sub-verb) and zv_sim, written from
# the programs' own declarations when they are built (cli/manpages.sh), and
# bash completion, which asks the programs themselves. A cross build cannot
# run its programs here, and has neither.
if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  set(zv_man_dir ${PROJECT_BINARY_DIR}/man)
  add_custom_command(OUTPUT ${zv_man_dir}/stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${zv_man_dir}
    COMMAND ${PROJECT_SOURCE_DIR}/cli/manpages.sh $<TARGET_FILE:ost> ost ${zv_man_dir}
    COMMAND ${PROJECT_SOURCE_DIR}/cli/manpages.sh $<TARGET_FILE:zv_sim> zv_sim ${zv_man_dir}
    COMMAND ${CMAKE_COMMAND} -E touch ${zv_man_dir}/stamp
    DEPENDS ost zv_sim ${PROJECT_SOURCE_DIR}/cli/manpages.sh
    COMMENT "Manual pages of ost and zv_sim")
  add_custom_target(zarvo_manpages ALL DEPENDS ${zv_man_dir}/stamp)
  install(DIRECTORY ${zv_man_dir}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT tools FILES_MATCHING PATTERN "*.1.gz")
  foreach(program ost zv_sim)
    install(FILES ${PROJECT_SOURCE_DIR}/cli/bash-completion
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
      RENAME ${program} COMPONENT tools)
  endforeach()
endif()

install(TARGETS zarvo zarvo_client EXPORT zarvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/transport/include/ostrand
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.hh")
install(FILES ${PROJECT_SOURCE_DIR}/client/zv_client.h
  ${PROJECT_SOURCE_DIR}/client/zv_freshness.hh
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${ZV_GEN_HDRS}
  DESTINATION ${ZV_MSGS_INCLUDEDIR} COMPONENT development)
# The recordings' reader and writer (their code is in libzarvo.so), beside
# the message headers they are used with.
install(FILES ${PROJECT_SOURCE_DIR}/record/Mcap.hh
  ${PROJECT_SOURCE_DIR}/record/ProtoSchema.hh
  DESTINATION ${ZV_MSGS_INCLUDEDIR} COMPONENT development)
install(FILES ${ZV_PROTOS}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zarvo/proto COMPONENT development)

# The CMake package: find_package(zarvo CONFIG) gives zarvo::transport and
# zarvo::client, both libzarvo.so.
set(ZV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zarvo)
install(EXPORT zarvoTargets NAMESPACE zarvo:: FILE zarvoTargets.cmake
  DESTINATION ${ZV_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zarvoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/zarvoConfig.cmake
  INSTALL_DESTINATION ${ZV_CMAKE_DIR})
# 0.x: each minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/zarvoConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/cmake/zarvoConfig.cmake
    ${PROJECT_BINARY_DIR}/cmake/zarvoConfigVersion.cmake
  DESTINATION ${ZV_CMAKE_DIR} COMPONENT development)

# pkg-config files, relocatable: the prefix is found from the .pc file's
# own folder, so a staged install works as the final one does.
set(ZV_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ZV_PC_TO_PREFIX /prefix/${ZV_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" ZV_PC_TO_PREFIX "${ZV_PC_TO_PREFIX}")
foreach(pc ostrand-transport zarvo-client)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc
    DESTINATION ${ZV_PC_DIR} COMPONENT development)
endforeach()
