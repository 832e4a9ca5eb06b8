# Writes the commit and build time into a small C file for the q9 executable. Run at every build
# (by the q9_build_info target); a release build may pass COMMIT and DATE, otherwise they come from
# git and the clock. The file is rewritten only when its text changes.
if(NOT COMMIT)
  execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
    OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(COMMIT "")
  endif()
endif()
if(NOT DATE)
  string(TIMESTAMP DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
set(text "/* Generated at build time. */\nconst char q9_build_commit[] = \"${COMMIT}\";\nconst char q9_build_date[] = \"${DATE}\";\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
