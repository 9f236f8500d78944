# Generates build_info.cpp with the source revision and the build time on every
# build; the file is rewritten only when its text changes.
set(ORVANE_BUILD_INFO_CPP ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
add_custom_target(orvane_build_info_gen
  BYPRODUCTS ${ORVANE_BUILD_INFO_CPP}
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${ORVANE_BUILD_INFO_CPP}
    -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildInfo.cmake
  COMMENT "Recording build info")
