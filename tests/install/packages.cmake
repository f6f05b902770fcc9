# `cpack -G DEB`: the four packages with their files, dependencies and license; unpacked into a
# scratch root they carry working tools and a development package that consumers build against.
include(${CMAKE_CURRENT_LIST_DIR}/consume.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
run_checked("cpack -G DEB" cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})

# package | depends on | files it must hold (regular expressions on `dpkg-deb -c`) | files it must not
set(cases
    "libkarvi0|libc6|lib/libkarvi.cplusplus2.so.0 lib/libbrenn.so.0 lib/libkel.so.0|include/ \\.so[^.] cmake/ bin/"
    "libkarvi-dev|libkarvi0 \\(= 0.1.0\\)|include/karvi/karvi.h include/brenn/brenn.h include/kel/kel.h lib/libkarvi.cplusplus2.so[^.] lib/cmake/karvi/karviConfig.cmake lib/cmake/karvi/karviConfigVersion.cmake lib/pkgconfig/karvi.pc|\\.so\\.0\\.1\\.0 bin/"
    "karvi-tools|libkarvi0|bin/karvictl share/man/man1/karvictl.1 share/bash-completion/completions/karvictl|lib/ include/"
    "karvi-server|libkarvi0|bin/karvi-server share/man/man1/karvi-server.1 share/man/man7/karvi-settings.7 lib/systemd/user/karvi-server.service lib/systemd/user/karvi-server.socket|include/ lib/lib")
set(root ${WORK_DIR}/root)
foreach(case ${cases})
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 package)
  list(GET case 1 depends)
  list(GET case 2 present)
  list(GET case 3 absent)
  file(GLOB deb ${WORK_DIR}/${package}_*.deb)
  if(NOT deb)
    message(FATAL_ERROR "cpack made no package ${package}")
  endif()
  run_checked("dpkg-deb -c ${package}" dpkg-deb -c ${deb})
  set(files "${run_output}")
  string(REPLACE " " ";" present "${present} share/doc/${package}/copyright")
  foreach(path ${present})
    if(NOT files MATCHES "\\./usr/${path}")
      message(FATAL_ERROR "${package} lacks usr/${path}:\n${files}")
    endif()
  endforeach()
  string(REPLACE " " ";" absent "${absent}")
  foreach(path ${absent})
    if(files MATCHES "\\./usr/[^\n]*${path}")
      message(FATAL_ERROR "${package} holds ${path}, which belongs elsewhere:\n${files}")
    endif()
  endforeach()
  run_checked("dpkg-deb -f ${package}" dpkg-deb -f ${deb} Package Depends)
  if(NOT run_output MATCHES "Package: ${package}\n" OR NOT run_output MATCHES "Depends: [^\n]*${depends}")
    message(FATAL_ERROR "${package}'s control fields:\n${run_output}")
  endif()
  run_checked("dpkg-deb -x ${package}" dpkg-deb -x ${deb} ${root})
  file(READ ${root}/usr/share/doc/${package}/copyright copyright)
  if(NOT copyright MATCHES "License: Apache-2.0")
    message(FATAL_ERROR "${package}'s copyright file names no license:\n${copyright}")
  endif()
endforeach()

file(READ ${root}/usr/lib/systemd/user/karvi-server.service unit)
if(NOT unit MATCHES "ExecStart=/usr/bin/karvi-server\n")
  message(FATAL_ERROR "the service unit starts another program:\n${unit}")
endif()
# The unpacked programs find the unpacked libraries.
foreach(program karvictl karvi-server)
  run_checked("the unpacked ${program}" ${root}/usr/bin/${program} --version)
  if(NOT run_output STREQUAL "${program} 0.1.0\n")
    message(FATAL_ERROR "the unpacked ${program} says: ${run_output}")
  endif()
endforeach()

# systemd reads the units without a complaint, but that the program is not installed here.
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  file(MAKE_DIRECTORY ${WORK_DIR}/xdg)
  file(CHMOD ${WORK_DIR}/xdg DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(ENV{XDG_RUNTIME_DIR} ${WORK_DIR}/xdg)
  execute_process(COMMAND ${SYSTEMD_ANALYZE} --user --man=no verify
                          ${root}/usr/lib/systemd/user/karvi-server.socket
                          ${root}/usr/lib/systemd/user/karvi-server.service
                  ERROR_VARIABLE complaints OUTPUT_QUIET)
  unset(ENV{XDG_RUNTIME_DIR})
  string(REGEX REPLACE "[^\n]*Command /usr/bin/karvi-server is not executable[^\n]*\n?" ""
                       complaints "${complaints}")
  if(NOT complaints STREQUAL "")
    message(FATAL_ERROR "systemd complains about the units:\n${complaints}")
  endif()
endif()
consume(${root}/usr ${WORK_DIR}/consumers)
