# Debian packages of the four install components: `cpack -G DEB` in the build directory makes
#   libkarvi0      the shared libraries            (component lib)
#   libkarvi-dev   headers, CMake and pkg-config   (component dev)
#   karvi-tools    karvictl                        (component tools)
#   karvi-server   the example server and units    (component server)
# each with the Apache-2.0 license in its copyright file.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(KARVI_PACKAGES lib libkarvi0 dev libkarvi-dev tools karvi-tools server karvi-server)
set(components "")
while(KARVI_PACKAGES)
  list(POP_FRONT KARVI_PACKAGES component package)
  if((component STREQUAL "tools" AND NOT TARGET karvictl)
     OR (component STREQUAL "server" AND NOT TARGET karvi-server))
    continue()
  endif()
  list(APPEND components ${component})
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${COMPONENT}_FILE_NAME DEB-DEFAULT)
  # Every package carries the license as Debian keeps it: /usr/share/doc/PACKAGE/copyright.
  configure_file(packaging/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright/${package} @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright/${package}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} RENAME copyright
          COMPONENT ${component})
endwhile()

set(CPACK_PACKAGE_NAME karvi)
set(CPACK_PACKAGE_VENDOR "karvi")
set(CPACK_PACKAGE_CONTACT "karvi maintainers <karvi@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Binding of the karvi persistence service")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE "Apache-2.0")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the project's own libraries in the staging tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR}/src
    ${CMAKE_CURRENT_BINARY_DIR}/platform/brenn ${CMAKE_CURRENT_BINARY_DIR}/platform/kel)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_LIB_DESCRIPTION
    "karvi persistence service binding: shared libraries\n The client and server binding of the karvi persistence service, its IPC\n runtime (brenn) and its diagnostics library (kel).")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "karvi persistence service binding: development files\n Headers, CMake package and pkg-config file of karvi, brenn and kel.")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "karvictl, the command line client of the karvi persistence service")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "karvi-server, the example karvi persistence service\n Keeps its tree in SQLite; ships systemd user units.")
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION misc)

include(CPack)
cpack_add_component(lib DISPLAY_NAME "Shared libraries")
cpack_add_component(dev DISPLAY_NAME "Development files" DEPENDS lib)
cpack_add_component(tools DISPLAY_NAME "karvictl" DEPENDS lib)
cpack_add_component(server DISPLAY_NAME "karvi-server" DEPENDS lib)
