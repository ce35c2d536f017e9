# Installation: headers, libraries, the quorix program, a CMake package
# (find_package(quorix) gives quorix::identity, quorix::canonical,
# quorix::request, quorix::feed and quorix::config) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORIX_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/quorix")

# Exported names: quorix::identity rather than quorix::quorix_identity.
set_target_properties(quorix_config PROPERTIES EXPORT_NAME config)
set_target_properties(quorix_identity PROPERTIES EXPORT_NAME identity)
set_target_properties(quorix_canonical PROPERTIES EXPORT_NAME canonical)
set_target_properties(quorix_request PROPERTIES EXPORT_NAME request)
set_target_properties(quorix_feed PROPERTIES EXPORT_NAME feed)
# The public headers use C++23 (std::expected): users compile with it too.
# Shared libraries (BUILD_SHARED_LIBS=ON) carry the version in their soname;
# below 1.0 each minor version may change the interface, so it has two parts.
foreach(lib IN ITEMS quorix_config quorix_identity quorix_canonical quorix_request quorix_feed)
  set_property(TARGET ${lib} APPEND PROPERTY INTERFACE_COMPILE_FEATURES cxx_std_23)
  set_target_properties(${lib} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
endforeach()

install(TARGETS quorix_config quorix_identity quorix_canonical quorix_request quorix_feed
  EXPORT quorixTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quorix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The scenario program checks this build; it is no command for users.
install(TARGETS delegation_restart RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quorix)

foreach(lib IN ITEMS quorix-config quorix-identity quorix-canonical quorix-request quorix-feed)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/${lib}/include/"
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.hpp")
endforeach()

install(EXPORT quorixTargets
  NAMESPACE quorix::
  FILE quorixTargets.cmake
  DESTINATION ${QUORIX_INSTALL_CMAKEDIR})

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/quorixConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/quorixConfig.cmake"
  INSTALL_DESTINATION ${QUORIX_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/quorixConfigVersion.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/quorixConfig.cmake"
  "${PROJECT_BINARY_DIR}/quorixConfigVersion.cmake"
  DESTINATION ${QUORIX_INSTALL_CMAKEDIR})

# pkg-config: one package "quorix" with both libraries. The prefix is found
# from the file's own place, so that "cmake --install --prefix" elsewhere
# still gives a usable file.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QUORIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _quorix_pc_up "/quorix-root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/quorix-root")
  string(REGEX REPLACE "/$" "" _quorix_pc_up "${_quorix_pc_up}")
  set(QUORIX_PC_PREFIX "\${pcfiledir}/${_quorix_pc_up}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QUORIX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(QUORIX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUORIX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QUORIX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# The headers use nlohmann_json. What the libraries themselves link is needed
# by every program that links static libraries, and only by the shared
# libraries themselves otherwise.
set(_quorix_pc_public "nlohmann_json")
set(_quorix_pc_private "libsodium >= 1.0.18 libcrypto >= 3 icu-i18n icu-uc tomlplusplus libpq")
if(BUILD_SHARED_LIBS)
  set(QUORIX_PC_REQUIRES "${_quorix_pc_public}")
  set(QUORIX_PC_REQUIRES_PRIVATE "${_quorix_pc_private}")
else()
  set(QUORIX_PC_REQUIRES "${_quorix_pc_public} ${_quorix_pc_private}")
  set(QUORIX_PC_REQUIRES_PRIVATE "")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/quorix.pc.in" "${PROJECT_BINARY_DIR}/quorix.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/quorix.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The example program is built from outside the tree against an installed
# copy of this build, with find_package and with pkg-config, proving the
# package usable; the installed files are checked on the way (see
# RunInstalledExample.cmake). Under the sanitizers the same flags are handed
# to the example's build.
if(QUORIX_BUILD_TESTS)
  add_test(NAME installed_package_example
    COMMAND ${CMAKE_COMMAND}
      -DQUORIX_BUILD_DIR=${PROJECT_BINARY_DIR}
      -DQUORIX_EXAMPLE_SOURCE=${PROJECT_SOURCE_DIR}/examples
      -DQUORIX_CONSUMER_SOURCE=${PROJECT_SOURCE_DIR}/cmake/consumer
      -DQUORIX_PKG_CONFIG=${PKG_CONFIG_EXECUTABLE}
      -DQUORIX_NM=${CMAKE_NM}
      -DQUORIX_STRIP=${CMAKE_STRIP}
      -DQUORIX_LIBEXECDIR=${CMAKE_INSTALL_LIBEXECDIR}
      -DQUORIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DQUORIX_BLAKE3_DIR=${QUORIX_BLAKE3_SOURCE_DIR}
      -DQUORIX_WORK_DIR=${PROJECT_BINARY_DIR}/installed_package_example
      -DQUORIX_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DQUORIX_C_COMPILER=${CMAKE_C_COMPILER}
      -DQUORIX_BUILD_TYPE=$<CONFIG>
      -DQUORIX_SANITIZE=${QUORIX_SANITIZE}
      -P ${PROJECT_SOURCE_DIR}/cmake/RunInstalledExample.cmake)
  set_tests_properties(installed_package_example PROPERTIES TIMEOUT 600)

  add_test(NAME installed_headers_standalone
    COMMAND ${CMAKE_COMMAND}
      -DQUORIX_BUILD_DIR=${PROJECT_BINARY_DIR}
      -DQUORIX_WORK_DIR=${PROJECT_BINARY_DIR}/installed_headers_standalone
      -DQUORIX_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -P ${PROJECT_SOURCE_DIR}/cmake/CompileInstalledHeaders.cmake)
  set_tests_properties(installed_headers_standalone PROPERTIES TIMEOUT 900)
endif()
