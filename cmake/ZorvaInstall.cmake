# Install rules: the libraries, the public headers, a CMake package (namespace
# Zorva::, with a version file) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS zorva zorva_shared EXPORT ZorvaTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Public headers only: files ending in _p.h / Private.h stay in the tree.
install(DIRECTORY transport/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*_p.h" EXCLUDE)
install(DIRECTORY platform/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*_p.h" EXCLUDE)
install(DIRECTORY lib/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorva
  FILES_MATCHING PATTERN "*.h" PATTERN "*Private.h" EXCLUDE PATTERN "*_p.h" EXCLUDE)

install(EXPORT ZorvaTargets NAMESPACE Zorva:: FILE ZorvaTargets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Zorva)
string(JOIN " " ZORVA_PC_REQUIRES ${ZORVA_PLATFORM_PKGS})
set(ZORVA_PC_LIBS_PRIVATE "-lpthread")
if(ZORVA_YUV_LIBRARY)
  # libyuv has no pkg-config file on Debian: name it directly.
  set(ZORVA_PC_LIBS_PRIVATE "${ZORVA_PC_LIBS_PRIVATE} -lyuv")
endif()
configure_package_config_file(cmake/ZorvaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ZorvaConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Zorva)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ZorvaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ZorvaConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ZorvaConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Zorva)

configure_file(cmake/zorva.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zorva.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zorva.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
