# Compiler cache and precompiled headers.
#
# With ccache the build uses no precompiled headers: measured on this code base, a
# cache hit through a GCC precompiled header costs about as much as hashing and loading
# the 100 MB header, and a cold build with them was no faster either. Without ccache the
# precompiled headers stay on. QUILLET_PCH=ON with ccache still caches, given
# -fpch-preprocess and ccache's sloppiness pch_defines,time_macros.
#
# scripts/common.sh sets ccache's base folder to the clone root and leaves the build
# folder out of the hash, so a fresh clone in another folder hits the cache filled by
# an earlier one.
find_program(CCACHE_PROGRAM ccache)
option(QUILLET_CCACHE "Compile through ccache when it is installed" ON)
if(CCACHE_PROGRAM AND QUILLET_CCACHE)
  set(QUILLET_USE_CCACHE ON)
else()
  set(QUILLET_USE_CCACHE OFF)
endif()
if(QUILLET_USE_CCACHE)
  option(QUILLET_PCH "Use precompiled headers" OFF)
else()
  option(QUILLET_PCH "Use precompiled headers" ON)
endif()

if(QUILLET_USE_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  if(QUILLET_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
endif()
if(NOT QUILLET_PCH)
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
endif()
