# The static release of one processor, run by the build's `tarball` target:
#   cmake -DBIN=<build dir> -DSRC=<source dir> -DNAME=sumlark-<version>-linux-<arch> -P tarball.cmake
# writes <build dir>/packages/NAME.tar.gz: one folder NAME with the static binary, the
# man page, the user's README and the LICENSE. The members are sorted by name, owned by
# root, and stamped with SOURCE_DATE_EPOCH (the last commit's time, as for the packages
# CPack makes), so the same commit gives the same bytes.
include("${BIN}/cpack_project.cmake")
set(stage "${BIN}/packages/_tarball")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/${NAME}")
file(COPY "${BIN}/static/sumlark" DESTINATION "${stage}/${NAME}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                      WORLD_READ WORLD_EXECUTE)
file(COPY "${BIN}/sumlark.1" "${SRC}/dist/README.md" "${SRC}/LICENSE"
     DESTINATION "${stage}/${NAME}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD "${stage}/${NAME}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(out "${BIN}/packages/${NAME}.tar.gz")
execute_process(
  COMMAND tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
              "--mtime=@$ENV{SOURCE_DATE_EPOCH}" -C "${stage}" -cf - "${NAME}"
  COMMAND gzip -9n
  OUTPUT_FILE "${out}.new" RESULTS_VARIABLE results)
if(NOT results STREQUAL "0;0")
  message(FATAL_ERROR "tarball: tar or gzip failed (${results})")
endif()
file(RENAME "${out}.new" "${out}")
file(REMOVE_RECURSE "${stage}")
message(STATUS "tarball: ${out}")
