# What the program reports about its own build (platform/BuildInfo.h): the
# version, the build number, the release channel and the source revision, fixed
# when the build is configured.
set(TAVELO_VERSION "1.0" CACHE STRING "Version shown to the user (major.minor)")
set(TAVELO_BUILD_NUMBER "1" CACHE STRING "Build number, increasing with every release")
set(TAVELO_RELEASE_CHANNEL "stable" CACHE STRING "Release channel of this build: stable or beta")
set_property(CACHE TAVELO_RELEASE_CHANNEL PROPERTY STRINGS stable beta)

foreach(var TAVELO_VERSION TAVELO_BUILD_NUMBER TAVELO_RELEASE_CHANNEL)
  if(NOT "${${var}}" MATCHES "^[A-Za-z0-9._+-]*$")
    message(FATAL_ERROR "${var} may hold only letters, digits and . _ + -")
  endif()
endforeach()

set(TAVELO_SOURCE_REVISION "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=12 HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE TAVELO_SOURCE_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_result ERROR_QUIET)
  if(NOT git_result EQUAL 0 OR NOT TAVELO_SOURCE_REVISION MATCHES "^[0-9a-f]+$")
    set(TAVELO_SOURCE_REVISION "")
  endif()
endif()

configure_file("${PROJECT_SOURCE_DIR}/cmake/TaveloBuildInfo.h.in"
  "${PROJECT_BINARY_DIR}/generated/TaveloBuildInfo.h" @ONLY)
