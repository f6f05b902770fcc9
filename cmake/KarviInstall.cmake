include(CMakePackageConfigHelpers)

install(TARGETS kel brenn karvi EXPORT karviTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/karvi platform/brenn/include/brenn platform/kel/include/kel
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT karviTargets NAMESPACE karvi:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/karvi)

configure_package_config_file(cmake/karviConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/karviConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/karvi)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/karviConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/karviConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/karviConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/karvi)

configure_file(cmake/karvi.pc.in ${CMAKE_CURRENT_BINARY_DIR}/karvi.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/karvi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
