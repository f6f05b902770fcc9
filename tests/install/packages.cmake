# `dpkg-buildpackage -us -uc -b` on a copy of the source tree: the packages with their files,
# dependencies, shared-library information and license, stripped with their debug symbols apart,
# without an RPATH, passing lintian with no error and no warning; unpacked into a scratch root they
# carry working tools, units systemd accepts and a development package that consumers build
# against. Skipped where dpkg-buildpackage is missing.
#
# The packages are built once, without tests and optimisation (DEB_BUILD_OPTIONS nocheck noopt),
# on every processor: what they hold does not depend on how well the code is optimised.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/consume.cmake)
find_program(DPKG_BUILDPACKAGE dpkg-buildpackage)
if(NOT DPKG_BUILDPACKAGE)
  message("skipped: dpkg-buildpackage is not installed (dpkg-dev; scripts/install-deps.sh)")
  return()
endif()
find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message(FATAL_ERROR "lintian is not installed (scripts/install-deps.sh installs it)")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
set(source ${WORK_DIR}/source)
file(MAKE_DIRECTORY ${source})
file(GLOB entries RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(entry ${entries})
  if(NOT entry MATCHES "^(build.*|\\.git|out)$")
    file(COPY ${SOURCE_DIR}/${entry} DESTINATION ${source})
  endif()
endforeach()
cmake_host_system_information(RESULT processors QUERY NUMBER_OF_LOGICAL_CORES)
run_checked("dpkg-buildpackage" ${CMAKE_COMMAND} -E chdir ${source}
            ${CMAKE_COMMAND} -E env "DEB_BUILD_OPTIONS=nocheck noopt parallel=${processors}"
            ${DPKG_BUILDPACKAGE} -us -uc -b -Pnocheck)

foreach(variable arch multiarch)
  string(TOUPPER "${variable}" name)
  run_checked("dpkg-architecture" dpkg-architecture -qDEB_HOST_${name})
  string(STRIP "${run_output}" ${variable})
endforeach()
set(lib lib/${multiarch})

execute_process(COMMAND ${LINTIAN} --fail-on error,warning ${WORK_DIR}/karvi_${VERSION}_${arch}.changes
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc)
  message(FATAL_ERROR "lintian finds fault with the packages (${rc}):\n${out}\n${err}")
endif()

# package | depends on | files it must hold (regular expressions on `dpkg-deb -c`) | files it
# must not hold | the shared library its shlibs file names, or -
set(cases
    "libkel0|libc6|${lib}/libkel.so.0|include/ \\.so[^.] bin/|kel"
    "libbrenn0|libkel0|${lib}/libbrenn.so.0|include/ \\.so[^.] bin/|brenn"
    "libkarvi.cplusplus2-0|libbrenn0|${lib}/libkarvi.cplusplus2.so.0|include/ \\.so[^.] bin/|karvi.cplusplus2"
    "libkarvi-dev|libkarvi.cplusplus2-0 \\(= ${VERSION}\\)|include/karvi/karvi.h include/brenn/brenn.h include/kel/kel.h ${lib}/libkarvi.cplusplus2.so[^.] ${lib}/cmake/karvi/karviConfig.cmake ${lib}/cmake/karvi/karviConfigVersion.cmake ${lib}/pkgconfig/karvi.pc|\\.so\\.${VERSION} bin/|-"
    "karvi-tools|libkarvi.cplusplus2-0|bin/karvictl share/man/man1/karvictl.1.gz share/bash-completion/completions/karvictl|lib/ include/|-"
    "karvi-server|libkarvi.cplusplus2-0|bin/karvi-server share/man/man1/karvi-server.1.gz share/man/man7/karvi-settings.7.gz lib/systemd/user/karvi-server.service lib/systemd/user/karvi-server.socket|include/ lib/lib|-")
set(root ${WORK_DIR}/root)
set(summaries "")
foreach(case ${cases})
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 package)
  list(GET case 1 depends)
  list(GET case 2 present)
  list(GET case 3 absent)
  list(GET case 4 library)
  set(deb ${WORK_DIR}/${package}_${VERSION}_${arch}.deb)
  if(NOT EXISTS ${deb})
    message(FATAL_ERROR "dpkg-buildpackage made no ${deb} (is debian/changelog at ${VERSION}?)")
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
  run_checked("dpkg-deb -f ${package}" dpkg-deb -f ${deb} Package Depends Description)
  if(NOT run_output MATCHES "Package: ${package}\n" OR NOT run_output MATCHES "Depends: [^\n]*${depends}")
    message(FATAL_ERROR "${package}'s control fields:\n${run_output}")
  endif()
  string(REGEX MATCH "Description: [^\n]*" summary "${run_output}")
  if(summary IN_LIST summaries)
    message(FATAL_ERROR "${package} has the summary line of another package: ${summary}")
  endif()
  list(APPEND summaries "${summary}")
  if(NOT library STREQUAL "-")
    execute_process(COMMAND dpkg-deb -I ${deb} shlibs OUTPUT_VARIABLE shlibs)
    if(NOT shlibs MATCHES "^lib${library} 0 ${package} ")
      message(FATAL_ERROR "${package}'s shlibs file does not name lib${library}.so.0: '${shlibs}'")
    endif()
  endif()
  # Whatever holds programs or libraries has their debug symbols in a package of its own.
  if(files MATCHES "/bin/|\\.so\\.${VERSION}" AND NOT EXISTS ${WORK_DIR}/${package}-dbgsym_${VERSION}_${arch}.deb)
    message(FATAL_ERROR "${package} has no debug symbols package")
  endif()
  run_checked("dpkg-deb -x ${package}" dpkg-deb -x ${deb} ${root})
  file(READ ${root}/usr/share/doc/${package}/copyright copyright)
  if(NOT copyright MATCHES "License: Apache-2.0")
    message(FATAL_ERROR "${package}'s copyright file names no license:\n${copyright}")
  endif()
endforeach()

# Programs and libraries are stripped and find the libraries where the dynamic linker looks
# anyway: no RPATH, no RUNPATH.
file(GLOB binaries ${root}/usr/bin/* ${root}/usr/${lib}/*.so.${VERSION})
foreach(binary ${binaries})
  run_checked("readelf ${binary}" readelf -d -S -W ${binary})
  if(run_output MATCHES "\\((RPATH|RUNPATH)\\)[^\n]*")
    message(FATAL_ERROR "${binary} carries ${CMAKE_MATCH_0}")
  endif()
  if(run_output MATCHES "\\.debug_info|\\.symtab")
    message(FATAL_ERROR "${binary} is not stripped")
  endif()
endforeach()

file(READ ${root}/usr/lib/systemd/user/karvi-server.service unit)
if(NOT unit MATCHES "ExecStart=/usr/bin/karvi-server\n")
  message(FATAL_ERROR "the service unit starts another program:\n${unit}")
endif()
# The unpacked programs run with the unpacked libraries.
foreach(program karvictl karvi-server)
  run_checked("the unpacked ${program}" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${root}/usr/${lib}
              ${root}/usr/bin/${program} --version)
  if(NOT run_output STREQUAL "${program} ${VERSION}\n")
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
