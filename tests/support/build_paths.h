#pragma once
// Where this build put the programs that tests start, and where the sources are.
// The paths are absolute paths of this clone and build folder: they live in one
// source that the build generates (tests/CMakeLists.txt), so that every other compile
// of the suite is the same in any clone and the compiler cache serves it to all.

namespace quillet::test {

// The built quillet program.
const char* built_quillet_binary();
// The source root of this clone.
const char* source_root();
// The stand-ins for the libmpv runtime: one that plays, one without mpv_wait_event.
const char* stub_mpv_library();
const char* stub_mpv_library_without_wait_event();

}  // namespace quillet::test

#define QUILLET_BINARY (::quillet::test::built_quillet_binary())
#define QUILLET_SOURCE_DIR (::quillet::test::source_root())
#define QUILLET_STUB_MPV (::quillet::test::stub_mpv_library())
#define QUILLET_STUB_MPV_WITHOUT_WAIT_EVENT (::quillet::test::stub_mpv_library_without_wait_event())
