# Install rules: the shared library with its SONAME, the public headers, a
# CMake package (find_package(NorvLogger CONFIG) gives NorvLogger::norvlogger)
# and a pkg-config file. Both package files are relocatable, so
# `cmake --install <build> --prefix <dir>` works for any <dir>.
include(CMakePackageConfigHelpers)

set(NORVLOGGER_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/NorvLogger
  CACHE STRING "Where the CMake package files are installed, below the prefix")

install(TARGETS norvlogger EXPORT NorvLoggerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/norvlogger
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT NorvLoggerTargets
  NAMESPACE NorvLogger::
  FILE NorvLoggerTargets.cmake
  DESTINATION ${NORVLOGGER_INSTALL_CMAKEDIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/NorvLoggerConfig.cmake.in
  ${PROJECT_BINARY_DIR}/NorvLoggerConfig.cmake
  INSTALL_DESTINATION ${NORVLOGGER_INSTALL_CMAKEDIR})
# The library keeps its interface within a major version (the SONAME).
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/NorvLoggerConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/NorvLoggerConfig.cmake
  ${PROJECT_BINARY_DIR}/NorvLoggerConfigVersion.cmake
  DESTINATION ${NORVLOGGER_INSTALL_CMAKEDIR})

# pkg-config: paths relative to the .pc file (${pcfiledir}), unless the
# directories were given as absolute paths.
set(NORVLOGGER_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${NORVLOGGER_PC_DIR}")
  set(NORVLOGGER_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH up "/root/${NORVLOGGER_PC_DIR}" "/root")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(NORVLOGGER_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(NORVLOGGER_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(NORVLOGGER_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/norvlogger.pc.in
  ${PROJECT_BINARY_DIR}/norvlogger.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/norvlogger.pc
  DESTINATION ${NORVLOGGER_PC_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  FILES_MATCHING PATTERN "*.md")
