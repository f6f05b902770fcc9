# What `cmake --install` puts where, in four components a distribution can package apart (debian/
# packages them):
#   lib     the shared libraries
#   dev     headers, the CMake package, the pkg-config file, the libraries' development links
#   tools   karvictl, its man page and bash completion
#   server  karvi-server, its man page, the settings man page and the systemd user units
include(CMakePackageConfigHelpers)

install(TARGETS kel brenn karvi EXPORT karviTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/karvi platform/brenn/include/brenn platform/kel/include/kel
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT karviTargets NAMESPACE karvi:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/karvi
        COMPONENT dev)

configure_package_config_file(cmake/karviConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/karviConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/karvi)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/karviConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/karviConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/karviConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/karvi COMPONENT dev)

# The pkg-config file finds the prefix from its own place, so that the tree works wherever it was
# installed or unpacked. An absolute libdir (given by the one who configures) is taken as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KARVI_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KARVI_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(KARVI_PC_PREFIX "\${pcfiledir}/${up}")
  set(KARVI_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KARVI_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(KARVI_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/karvi.pc.in ${CMAKE_CURRENT_BINARY_DIR}/karvi.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/karvi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

# The tools, when this build has them.
if(TARGET karvictl)
  install(TARGETS karvictl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES packaging/man/karvictl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT tools)
  install(FILES packaging/completion/karvictl
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
endif()
if(TARGET karvi-server)
  install(TARGETS karvi-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  install(FILES packaging/man/karvi-server.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT server)
  install(FILES packaging/man/karvi-settings.7 DESTINATION ${CMAKE_INSTALL_MANDIR}/man7
          COMPONENT server)
  # User units: the socket unit holds the service's socket, the service starts on first use.
  # The service's path to the program is the prefix the install actually uses (the Debian
  # packages install under /usr), so the unit is written at install time.
  install(FILES packaging/systemd/karvi-server.socket DESTINATION lib/systemd/user
          COMPONENT server)
  set(unit_in ${PROJECT_SOURCE_DIR}/packaging/systemd/karvi-server.service.in)
  set(unit_out ${CMAKE_CURRENT_BINARY_DIR}/units/karvi-server.service)
  install(CODE "
    set(KARVI_UNIT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${KARVI_UNIT_BINDIR}\")
      set(KARVI_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/\${KARVI_UNIT_BINDIR}\")
    endif()
    configure_file(\"${unit_in}\" \"${unit_out}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
         FILES \"${unit_out}\")" COMPONENT server)
endif()
