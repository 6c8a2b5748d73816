/*
 * Hands files to the desktop's trash through GIO, one at a time, and turns the first failure into
 * an error text that names the path as the caller gave it; an empty list succeeds.
 */
#include "platform/trash.h"

#include <gio/gio.h>

#include <memory>
#include <string>
#include <system_error>

#include "lib/errors.h"

namespace quillet::platform {

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

Status move_to_trash(const std::vector<std::filesystem::path>& files) {
  for (const std::filesystem::path& file : files) {
    // The trash records where each file came from: hand it the absolute path.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    if (ec) return fail(path_error_text(file, ec.message()));
    // Owns the GFile reference, so the early return below releases it too.
    std::unique_ptr<GFile, ObjectUnref> handle(g_file_new_for_path(absolute.c_str()));
    GError* error = nullptr;
    if (!g_file_trash(handle.get(), nullptr, &error)) {
      // The GError belongs to this function: its message is copied before it is freed.
      std::string text = error ? error->message : "the file could not be moved to the trash";
      if (error) g_error_free(error);
      return fail(path_error_text(file, text));
    }
  }
  return ok_status();
}

}  // namespace quillet::platform
