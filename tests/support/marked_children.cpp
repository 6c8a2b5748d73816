// The children the suite starts carry the mark of its run, as the program's own do
// once it has set up: an ExifTool a test starts is then one of a live run, which
// writes only under media::exiftool::ExifToolWriteLock, and never keeps another
// test's leftover temporary file from being removed.

#include <filesystem>

#include "platform/owned_children.h"

namespace quillet::test {
namespace {

const bool children_marked = [] {
  platform::mark_children_for(std::filesystem::temp_directory_path() / "quillet-tests");
  return true;
}();

}  // namespace
}  // namespace quillet::test
