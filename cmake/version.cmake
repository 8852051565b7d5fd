# version.hpp, the build's version and git commit, and cardbot_version, the library that has it.
# Written at configure time, and rewritten only when either changed, so that the few files that
# include it are compiled again only then. The presets and scripts configure on every run; a
# `cmake --build` alone after a new commit keeps the commit of the last configure.
set(CARDBOT_COMMIT "" CACHE STRING
    "The commit version.hpp names; empty: the git commit of the source tree, when it is one")

set(CARDBOT_BUILD_COMMIT ${CARDBOT_COMMIT})
find_package(Git QUIET)
if(NOT CARDBOT_BUILD_COMMIT AND GIT_FOUND)
  # Only the sources' own repository: a tarball unpacked inside some other checkout must not take
  # that checkout's commit.
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --show-toplevel HEAD
    OUTPUT_VARIABLE git_out RESULT_VARIABLE git_status ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(git_status EQUAL 0)
    string(REPLACE "\n" ";" git_lines "${git_out}")
    list(GET git_lines 0 git_top)
    list(GET git_lines 1 git_head)
    file(REAL_PATH ${git_top} git_top)
    file(REAL_PATH ${PROJECT_SOURCE_DIR} source_top)
    if(git_top STREQUAL source_top)
      set(CARDBOT_BUILD_COMMIT ${git_head})
    endif()
  endif()
endif()
if(CARDBOT_BUILD_COMMIT AND NOT CARDBOT_BUILD_COMMIT MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "CARDBOT_COMMIT: \"${CARDBOT_BUILD_COMMIT}\" is not a hexadecimal commit id")
endif()

set(version_root ${PROJECT_BINARY_DIR}/generated/cardbot_version)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in ${version_root}/version.hpp @ONLY)
add_library(cardbot_version INTERFACE)
target_include_directories(cardbot_version INTERFACE ${version_root})
