# Compiler cache and precompiled headers.
#
# GCC compiles through a precompiled header are cacheable by ccache only when the
# preprocessed output names the header (-fpch-preprocess) and ccache's sloppiness
# accepts pch_defines,time_macros; scripts/common.sh exports that sloppiness together
# with the clone root as base folder, so a fresh clone in another folder hits the
# cache filled by an earlier one. Without those settings ccache still runs but
# caches little.
find_program(CCACHE_PROGRAM ccache)
option(QUILLET_CCACHE "Compile through ccache when it is installed" ON)
option(QUILLET_PCH "Use precompiled headers" ON)

if(CCACHE_PROGRAM AND QUILLET_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  if(QUILLET_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
endif()

if(NOT QUILLET_PCH)
  set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
endif()
