# Run by CPack after it made the zip (CPACK_POST_BUILD_SCRIPTS): the zip again, its members
# in the order of their names, not the order the file system gave them, all stamped with
# SOURCE_DATE_EPOCH (set by the project's CPack configuration) and nothing else of this
# machine (CPack's zip keeps each file's access and change times).
find_program(SUMLARK_PYTHON NAMES python3 REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.zip$")
    continue()
  endif()
  execute_process(COMMAND "${SUMLARK_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/zip_sorted.py"
                          "${package}" "${CPACK_TOPLEVEL_DIRECTORY}" "${CPACK_PACKAGE_FILE_NAME}"
                          "$ENV{SOURCE_DATE_EPOCH}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "zip: repacking ${package} failed")
  endif()
endforeach()
