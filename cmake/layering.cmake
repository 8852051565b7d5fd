# How the libraries keep to their layers: each one puts only its own folder on its users' include
# path, so a file that includes a header of a library its target does not link fails to compile
# ("vk/handlers.hpp: No such file"), instead of building because the whole of src/ is visible.
#
# The folders keep their place in the tree and every #include keeps its path: a library's include
# root is a directory of the build tree, <build>/include/<target>/, that holds one link to the
# library's folder under the name its users include it by (svc_vk: vk -> src/vk; svc_platform_text:
# platform/text -> src/platform/text). The links are made again at every configure.
#
#   cardbot_library(<target> [FOLDER <dir>] [NAME <name>] SOURCES ... [PUBLIC ...] [PRIVATE ...])
#       A static library of the sources of a folder (the current one unless FOLDER says), its
#       include root that folder as <name> (by default the folder's path under src/ or tests/:
#       "vk", "platform/http_server", "fakes"). PUBLIC: what its headers include; PRIVATE: what
#       only its sources include.
#   cardbot_include_root(<target> <PUBLIC|PRIVATE|INTERFACE> <name> <path>)
#       Puts one more folder or single header on the target's include path as <name>.

set(CARDBOT_INCLUDE_ROOTS ${PROJECT_BINARY_DIR}/include)
# A library renamed or a header removed leaves no stale link behind.
file(REMOVE_RECURSE ${CARDBOT_INCLUDE_ROOTS})

function(cardbot_include_root target scope name path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "cardbot_include_root(${target}): ${path} does not exist")
  endif()
  set(root ${CARDBOT_INCLUDE_ROOTS}/${target})
  get_filename_component(parent ${root}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${path} ${root}/${name} SYMBOLIC)
  target_include_directories(${target} ${scope} ${root})
endfunction()

# The name a folder's headers are included by: its path under src/ or tests/.
function(cardbot_folder_name out dir)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "^(src|tests)/" "" rel ${rel})
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

function(cardbot_library target)
  cmake_parse_arguments(L "" "FOLDER;NAME" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  if(NOT L_FOLDER)
    set(L_FOLDER ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT L_NAME)
    cardbot_folder_name(L_NAME ${L_FOLDER})
  endif()
  list(TRANSFORM L_SOURCES PREPEND ${L_FOLDER}/)
  add_library(${target} STATIC ${L_SOURCES})
  cardbot_include_root(${target} PUBLIC ${L_NAME} ${L_FOLDER})
  # Tests take no root of their own for a folder that a library exports (tests/e2e).
  set_property(GLOBAL APPEND PROPERTY CARDBOT_LIBRARY_FOLDERS ${L_FOLDER})
  target_link_libraries(${target} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE} cardbot_warnings)
endfunction()
