# The notes of the Windows zip, made from the sources at build time:
#   cmake -DSRC=<source dir> -DMAN=<sumlark.1> -DMANDOC=<mandoc> -DOUT=<dir> -P windows_docs.cmake
# README.txt (the user's README) and LICENSE.txt with CR LF, so Notepad of every Windows
# version shows their lines, and sumlark.html, the manual rendered from the man page.
foreach(pair "dist/README.md;README.txt" "LICENSE;LICENSE.txt")
  list(GET pair 0 from)
  list(GET pair 1 to)
  file(READ "${SRC}/${from}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${OUT}/${to}.new" "${text}")
  file(RENAME "${OUT}/${to}.new" "${OUT}/${to}")
endforeach()
execute_process(COMMAND "${MANDOC}" -T html -W error "${MAN}"
                OUTPUT_FILE "${OUT}/sumlark.html.new" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "mandoc could not render ${MAN}")
endif()
file(RENAME "${OUT}/sumlark.html.new" "${OUT}/sumlark.html")
