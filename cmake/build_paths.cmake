# quillet_define_build_paths(<sources>...): defines QUILLET_BINARY (the built program)
# and QUILLET_SOURCE_DIR (the source root) in those of <sources> that name them.
#
# They are absolute paths of this clone and build folder. Defined on a whole target
# they would enter every compile of it and its precompiled header, so no compile
# would be shared through the compiler cache with a clone in another folder. A
# source that starts using one of them needs the build to be configured again
# (adding a file reconfigures by itself).
# quillet_define_where_used(<regex> DEFINITIONS <definitions>... SOURCES <sources>...):
# the definitions, in those of <sources> whose text matches <regex>.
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
