# What `cmake --install` puts under the prefix (every destination from
# GNUInstallDirs), and the Debian package made of the same files.
include(CMakePackageConfigHelpers)
set(KOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/korbase)

install(TARGETS korbase EXPORT korbaseTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/korbase.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The CMake package: korbaseConfig.cmake finds its files relative to its
# own place, so the installed tree can be moved; a request for 1.x accepts
# any 1.y.z, never another major version.
install(EXPORT korbaseTargets NAMESPACE korbase:: DESTINATION ${KOR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/korbaseConfig.cmake.in
  ${PROJECT_BINARY_DIR}/korbaseConfig.cmake INSTALL_DESTINATION ${KOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korbaseConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korbaseConfig.cmake ${PROJECT_BINARY_DIR}/korbaseConfigVersion.cmake
  DESTINATION ${KOR_CMAKE_DIR})

# korbase.pc. The prefix is known only when installing (`cmake --install
# --prefix P` may name another than the one configured), so the file is
# made in two steps: the version and directories now, the prefix by the
# install step just before the file is copied.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KOR_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KOR_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(KOR_PC_PREFIX "@KOR_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/korbase.pc.in ${PROJECT_BINARY_DIR}/korbase.pc.in @ONLY)
install(CODE "set(KOR_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${PROJECT_BINARY_DIR}/korbase.pc.in\" \"${PROJECT_BINARY_DIR}/korbase.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/korbase.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# `make package`: one .deb with the library, the header, the CMake and
# pkg-config files, the tool and its manual page, and the README. Binaries
# are stripped; dpkg-shlibdeps works out the dependencies.
if(PROJECT_IS_TOP_LEVEL AND NOT WIN32)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME korbase)
  set(CPACK_PACKAGE_VENDOR "KORBASE")
  set(CPACK_PACKAGE_CONTACT "KORBASE maintainers <maintainers@users.noreply.c-seed-27f889ca.example>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
      "indexed-sequential record manager: library, header and command-line tool")
  set(CPACK_PACKAGE_DESCRIPTION
      "KORBASE stores records under a primary key, finds them by primary or secondary keys, walks them in key order, and lets several processes share a dataset without a server. This package holds libkorbase.so.1, its header, CMake and pkg-config files, and the korbase command-line tool with its manual page.")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_STRIP_FILES ON)
  include(CPack)
endif()
