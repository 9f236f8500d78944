# Script mode: writes OUTPUT with the revision of SOURCE_DIR and the current time.
set(commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out)
    set(commit "${out}")
  endif()
endif()
# Minute resolution keeps the file stable across quick rebuilds.
string(TIMESTAMP built "%Y-%m-%dT%H:%MZ" UTC)
set(text "// Generated at build time.\nnamespace orvane::cmd {\nextern const char* const gitCommit = \"${commit}\";\nextern const char* const buildTime = \"${built}\";\n}  // namespace orvane::cmd\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
