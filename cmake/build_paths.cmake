# quillet_define_build_paths(<sources>...): defines QUILLET_BINARY (the built program)
# and QUILLET_SOURCE_DIR (the source root) in those of <sources> that name them.
#
# They are absolute paths of this clone and build folder. Defined on a whole target
# they would enter every compile of it and its precompiled header, so no compile
# would be shared through the compiler cache with a clone in another folder. A
# source that starts using one of them needs the build to be configured again
# (adding a file reconfigures by itself).
function(quillet_define_build_paths)
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} uses REGEX "QUILLET_(BINARY|SOURCE_DIR)" LIMIT_COUNT 1)
    if(uses)
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS
        QUILLET_BINARY="$<TARGET_FILE:quillet>"
        QUILLET_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    endif()
  endforeach()
endfunction()
