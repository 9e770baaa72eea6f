# Run by CPack after it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS),
# on each package before CPack copies it out: what debhelper would have
# done and CPack does not.
#  - The library's package: CPack writes postinst and postrm scripts that
#    call ldconfig; Debian runs ldconfig by trigger instead
#    (cmake/debian/triggers, in the control data), so the scripts go.
#  - Every binary loses its .comment section (compiler versions), as
#    dh_strip removes it.
#  - A debug symbol package (-dbgsym): its .debug files are data (0644), its
#    documentation folder is a link to its package's (as Debian's are), and
#    its md5sums name the files by their path in the package (CPack writes
#    the staging folder's).
# (CPack names the debug symbol packages .ddeb; the Makefile renames them
# .deb, as Debian names them, once CPack has copied them out.)

function(zv_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed (${rc})")
  endif()
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.d?deb$")
    continue()
  endif()
  set(dir ${deb}.fixup)
  file(REMOVE_RECURSE ${dir})
  zv_run(dpkg-deb -R ${deb} ${dir})
  file(STRINGS ${dir}/DEBIAN/control package REGEX "^Package: ")
  string(REGEX REPLACE "^Package: " "" package "${package}")

  foreach(script postinst postrm)
    if(EXISTS ${dir}/DEBIAN/${script})
      file(READ ${dir}/DEBIAN/${script} text)
      if(text MATCHES "ldconfig")
        file(REMOVE ${dir}/DEBIAN/${script})
      endif()
    endif()
  endforeach()

  file(GLOB_RECURSE files LIST_DIRECTORIES false ${dir}/usr/*)
  if(package MATCHES "^(.*)-dbgsym$")
    set(main ${CMAKE_MATCH_1})
    foreach(f IN LISTS files)
      file(CHMOD ${f} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endforeach()
    file(MAKE_DIRECTORY ${dir}/usr/share/doc)
    file(CREATE_LINK ${main} ${dir}/usr/share/doc/${package} SYMBOLIC)
  else()
    foreach(f IN LISTS files)
      if(NOT IS_SYMLINK ${f})
        file(READ ${f} magic LIMIT 4 HEX)
        if(magic STREQUAL "7f454c46")
          zv_run(objcopy --remove-section=.comment ${f})
        endif()
      endif()
    endforeach()
  endif()

  # md5sums of every regular file, by its path in the package.
  set(sums "")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/usr/*)
  list(SORT files)
  foreach(f IN LISTS files)
    if(NOT IS_SYMLINK ${dir}/${f})
      file(MD5 ${dir}/${f} sum)
      string(APPEND sums "${sum}  ${f}\n")
    endif()
  endforeach()
  file(WRITE ${dir}/DEBIAN/md5sums "${sums}")

  zv_run(dpkg-deb --root-owner-group -Zxz --build ${dir} ${deb})
  file(REMOVE_RECURSE ${dir})
endforeach()
