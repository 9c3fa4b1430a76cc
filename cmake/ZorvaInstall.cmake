# Install rules: the libraries, the public headers, a CMake package (namespace
# Zorva::, with a version file) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS zorva zorva_shared EXPORT ZorvaTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Public headers: what an application includes, and what those headers include.
# The object layer's are the ones in lib/include/zorva/ (public by place); the
# platform's and the wire library's are the lists below. Everything else (the
# client and its socket, the broadcast and stream-player internals,
# *Internal.h/*Private.h, the transport's session record, MD5 and Base64) stays
# in the tree. cmake/install-check/headers.txt lists the installed set;
# scripts/test fails when the install differs from it. A new public header goes
# in lib/include/zorva/<folder>/ or one of these lists, and in that file.
set(ZORVA_PUBLIC_TRANSPORT_HEADERS
  amf.h buffer_utils.h byte_buffer.h packet_fragment_list.h push_publish_elementary.h
  push_publish_media.h push_publish_receive.h push_publish_session.h push_publish_ts.h
  str_buff.h system_utils.h url_utils.h zorv_control.h zorv_export.h zorv_header.h zorv_log.h)
set(ZORVA_PUBLIC_PLATFORM_HEADERS
  AudioConverter.h AudioInputQueue.h AudioOutput.h AudioTimeStamp.h AudioTypes.h CaptureDevice.h
  CapturePermissions.h CaptureSession.h CaptureVideoPreviewLayer.h Clock.h CompressionSession.h
  Devices.h Export.h FormatDescription.h FrameTrace.h GLView.h Geometry.h HttpClient.h ImageOps.h
  MediaPlayer.h MediaSample.h MediaTime.h NotificationCenter.h OrientationSource.h PixelBuffer.h Queue.h
  ThreadAnnotations.h Timer.h View.h)

list(TRANSFORM ZORVA_PUBLIC_TRANSPORT_HEADERS PREPEND transport/include/zorv/)
install(FILES ${ZORVA_PUBLIC_TRANSPORT_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorv)
list(TRANSFORM ZORVA_PUBLIC_PLATFORM_HEADERS PREPEND platform/include/zorva/platform/)
install(FILES ${ZORVA_PUBLIC_PLATFORM_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorva/platform)
install(DIRECTORY lib/include/zorva/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zorva
  FILES_MATCHING PATTERN "*.h")

install(EXPORT ZorvaTargets NAMESPACE Zorva:: FILE ZorvaTargets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Zorva)
# pkg-config --static: what libzorva.a links with, the platform's libraries as
# `pkg-config --libs` names them (libyuv has no pkg-config file on Debian: by
# name). Not Requires.private, which would make --static ask for the static
# dependencies of FFmpeg, curl and Mesa too (dozens of -dev packages on Debian).
set(ZORVA_PC_LIBS_PRIVATE "")
foreach(flag IN LISTS ZORVA_PLATFORM_DEPS_LDFLAGS)
  string(REGEX REPLACE "^-L" "" dir "${flag}")
  if(NOT (flag MATCHES "^-L" AND dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES))
    list(APPEND ZORVA_PC_LIBS_PRIVATE ${flag})
  endif()
endforeach()
if(ZORVA_YUV_LIBRARY)
  list(APPEND ZORVA_PC_LIBS_PRIVATE -lyuv)
endif()
list(APPEND ZORVA_PC_LIBS_PRIVATE -lpthread)
list(REMOVE_DUPLICATES ZORVA_PC_LIBS_PRIVATE)
string(JOIN " " ZORVA_PC_LIBS_PRIVATE ${ZORVA_PC_LIBS_PRIVATE})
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
