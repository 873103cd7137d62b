# What `cmake --install` puts where, and the packages CPack makes of it: a .deb of the
# native build, a .zip of the Windows one. Nothing else in the tree has install rules, so
# an install holds exactly the files named here.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# What users get is the user's README (dist/README.md); the repository's README is the
# developers'.
if(WIN32)
  # One folder, as a user unpacks it: the program, its notes with Windows line ends, the
  # manual as a page a browser shows, and a sample chkc.bat for the Re-Calculate verb.
  find_program(SUMLARK_MANDOC mandoc)
  if(NOT SUMLARK_MANDOC)
    message(FATAL_ERROR "the Windows build renders its manual with mandoc: run scripts/setup.sh")
  endif()
  set(windows_docs ${CMAKE_BINARY_DIR}/doc/README.txt ${CMAKE_BINARY_DIR}/doc/LICENSE.txt
                   ${CMAKE_BINARY_DIR}/doc/sumlark.html)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/doc)
  add_custom_command(OUTPUT ${windows_docs}
    COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR} -DMAN=${CMAKE_BINARY_DIR}/sumlark.1
            -DMANDOC=${SUMLARK_MANDOC} -DOUT=${CMAKE_BINARY_DIR}/doc
            -P ${PROJECT_SOURCE_DIR}/dist/windows_docs.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/dist/README.md ${PROJECT_SOURCE_DIR}/LICENSE
            ${CMAKE_BINARY_DIR}/sumlark.1 ${PROJECT_SOURCE_DIR}/dist/windows_docs.cmake
    VERBATIM)
  add_custom_target(windows_docs ALL DEPENDS ${windows_docs})
  install(TARGETS sumlark RUNTIME DESTINATION .)
  install(FILES ${windows_docs} ${PROJECT_SOURCE_DIR}/dist/chkc.bat DESTINATION .)
else()
  install(TARGETS sumlark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_BINARY_DIR}/sumlark.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/README.md ${PROJECT_SOURCE_DIR}/dist/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # A template service and timer that check one list a day, for the user to enable: no
  # maintainer script enables or starts them. Where systemd looks for a package's units,
  # whatever the prefix: under it, lib/systemd/system.
  install(FILES ${PROJECT_SOURCE_DIR}/dist/systemd/sumlark-check@.service
                ${PROJECT_SOURCE_DIR}/dist/systemd/sumlark-check@.timer
          DESTINATION lib/systemd/system)
endif()

set(CPACK_PACKAGE_NAME sumlark)
set(CPACK_PACKAGE_VENDOR "the Sumlark authors")
set(CPACK_PACKAGE_CONTACT "Sumlark maintainers <maintainers@sumlark.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "checksum lists that guard directory trees against change")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# Time stamps of the packages: dist/cpack_project.cmake.in; outside a git checkout the
# release date's midnight, UTC.
execute_process(COMMAND date -u -d "${SUMLARK_RELEASE_DATE}" +%s OUTPUT_VARIABLE SUMLARK_RELEASE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${PROJECT_SOURCE_DIR}/dist/cpack_project.cmake.in
               ${CMAKE_BINARY_DIR}/cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_project.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME sumlark-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/dist/zip_sorted.cmake)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The architecture of the binary, not of the machine that packs it: the aarch64 build
  # makes the arm64 package on an amd64 machine, and dpkg-shlibdeps reads the
  # dependencies of Debian's arm64 libraries (multiarch libc6:arm64, libstdc++6:arm64).
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    set(SUMLARK_DEB_ARCH arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(SUMLARK_DEB_ARCH amd64)
  else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE SUMLARK_DEB_ARCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${SUMLARK_DEB_ARCH})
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
