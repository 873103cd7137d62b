# What `cmake --install` puts where, and the packages CPack makes of it: a .deb of the
# native build, a .zip of the Windows one. Nothing else in the tree has install rules, so
# an install holds exactly the files named here.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # One folder, as a user unpacks it: the program, its notes and a sample chkc.bat for
  # the Re-Calculate verb.
  install(TARGETS sumlark RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
                ${PROJECT_SOURCE_DIR}/dist/chkc.bat
          DESTINATION .)
else()
  install(TARGETS sumlark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_BINARY_DIR}/sumlark.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/dist/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

set(CPACK_PACKAGE_NAME sumlark)
set(CPACK_PACKAGE_VENDOR "the Sumlark authors")
set(CPACK_PACKAGE_CONTACT "Sumlark maintainers <maintainers@sumlark.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "checksum lists that guard directory trees against change")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME sumlark-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The body only: CPack puts the summary above it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Sumlark writes a checksum list (the name, size and CRC-32 of every file) of a\n"
      "directory and its subdirectories, and later checks the tree against that list,\n"
      "reporting every file as ok, changed in content or size, deleted or unreadable.\n"
      "Lists are plain text and read the same on Linux and Windows.")
  string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
  # Debian wants the man page and the changelog compressed; a plain `cmake --install`
  # keeps the man page as it is.
  set(SUMLARK_DEB_CHANGELOG ${PROJECT_SOURCE_DIR}/dist/changelog)
  configure_file(${PROJECT_SOURCE_DIR}/dist/deb_staging.cmake.in
                 ${CMAKE_BINARY_DIR}/deb_staging.cmake @ONLY)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/deb_staging.cmake)
endif()
include(CPack)
