# `cmake --install`: the public header, the shared library (libbrevoxa_sm.so
# with its soname links, or Brevoxa_SM.dll with its import libraries, mingw's
# and Microsoft's, and its .def), a pkg-config file, a CMake package (find_package(brevoxa_sm) gives
# the imported target brevoxa_sm::brevoxa_sm), the sdsc tool and, on Linux,
# the tmpfiles.d entry that makes the shared lock directory at boot.
include(CMakePackageConfigHelpers)

set(SDSC_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/brevoxa_sm)

install(FILES ${PROJECT_SOURCE_DIR}/include/brevoxa_sm.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS brevoxa_sm EXPORT brevoxa_smTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(WIN32)
  # Beside mingw's import library: the .def and the Microsoft-format import
  # library of this architecture.
  install(FILES ${SDSC_DEF_FILE} $<TARGET_FILE_DIR:brevoxa_sm>/Brevoxa_SM.lib DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT brevoxa_smTargets NAMESPACE brevoxa_sm:: DESTINATION ${SDSC_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/brevoxa_smConfig.cmake.in
  ${PROJECT_BINARY_DIR}/brevoxa_smConfig.cmake INSTALL_DESTINATION ${SDSC_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/brevoxa_smConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/brevoxa_smConfig.cmake ${PROJECT_BINARY_DIR}/brevoxa_smConfigVersion.cmake
  DESTINATION ${SDSC_CMAKE_PACKAGE_DIR})

# The .pc file finds its prefix from its own place, so that an installation
# with `cmake --install --prefix DIR` anywhere is found correctly.
file(RELATIVE_PATH SDSC_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" SDSC_PC_TO_PREFIX "${SDSC_PC_TO_PREFIX}")
if(WIN32)
  set(SDSC_PC_LIBRARY_NAME Brevoxa_SM)
else()
  set(SDSC_PC_LIBRARY_NAME brevoxa_sm)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/brevoxa_sm.pc.in ${PROJECT_BINARY_DIR}/brevoxa_sm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/brevoxa_sm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(NOT WIN32)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/brevoxa_sm-tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME brevoxa_sm.conf)
endif()

if(TARGET sdsc)
  install(TARGETS sdsc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
