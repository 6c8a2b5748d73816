# quillet_define_build_paths(<sources>...): defines QUILLET_BINARY (the built program)
# and QUILLET_SOURCE_DIR (the source root) in those of <sources> that name them.
#
# They are absolute paths of this clone and build folder. Defined on a whole target
# they would enter every compile of it and its precompiled header, so no compile
# would be shared through the compiler cache with a clone in another folder. A
# source that starts using one of them needs the build to be configured again
# (adding a file reconfigures by itself).
# quillet_define_where_used(<regex> DEFINITIONS <definitions>... SOURCES <sources>...):
# the definitions, in those of <sources> whose text matches <regex>, as it stands
# when the build is configured. A header is never looked at, so none may read such a
# value, and a file reads one by its value, never by whether it is defined: both are
# refused by scripts/check_layers (which reads each call's <regex> here and in
# src/CMakeLists.txt: keep it the first argument, quoted). A source that reads a
# value it was not given fails to compile (src/CMakeLists.txt: -Werror=undef for #if,
# an unknown name elsewhere).
function(quillet_define_where_used regex)
  cmake_parse_arguments(ARG "" "" "DEFINITIONS;SOURCES" ${ARGN})
  foreach(src IN LISTS ARG_SOURCES)
    file(STRINGS ${src} uses REGEX "${regex}" LIMIT_COUNT 1)
    if(uses)
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS ${ARG_DEFINITIONS})
    endif()
  endforeach()
endfunction()

function(quillet_define_build_paths)
  quillet_define_where_used("QUILLET_(BINARY|SOURCE_DIR)"
    DEFINITIONS QUILLET_BINARY="$<TARGET_FILE:quillet>" QUILLET_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SOURCES ${ARGN})
endfunction()
