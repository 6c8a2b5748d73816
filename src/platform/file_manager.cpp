/*
 * Passes files and targets to the desktop, either by starting xdg-open or by a D-Bus call to the
 * file manager. Revealing a file tries the D-Bus call first and falls back to opening the parent
 * folder. Each D-Bus request opens a private connection and closes it again, so no state is shared
 * between calls. The calling thread blocks while the request runs.
 */
#include "platform/file_manager.h"

#include <gio/gio.h>

#include <memory>

#include "lib/error_codes.h"
#include "lib/text.h"
#include "platform/process.h"

namespace quillet::platform {

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Closing outright affects nobody else because the connection is private; the unref then drops the
// last reference held here.
struct ConnectionClose {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};

std::string message_of(GError* error) { return error && error->message ? error->message : "unknown error"; }

}  // namespace

Status open_with_default_handler(const std::string& target) {
  return spawn_detached("xdg-open", {target}, err::shellOpen);
}

Status show_items_in_file_manager(const std::vector<std::filesystem::path>& files,
                                  std::chrono::milliseconds timeout) {
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& file : files) {
    GError* raw = nullptr;
    // GLib accepts only absolute paths here. One file that cannot be converted fails the whole
    // request before the bus is contacted.
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!uri) {
      g_variant_builder_clear(&uris);
      return fail("file URI of " + path_to_text(file) + ": " + message_of(error.get()));
    }
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  // The type string reads as a tuple of "as" and "s". This call takes over the builder's contents,
  // so the builder needs no clearing from here on.
  GVariant* args = g_variant_new("(ass)", &uris, "");

  // A connection of our own rather than the shared session connection: that one
  // ends the whole process when the bus goes away.
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr address_error(raw);
  if (!address) {
    // The new variant's reference is still floating. Sinking and then dropping it frees the
    // arguments on paths that never reach the call, which would otherwise consume them.
    g_variant_unref(g_variant_ref_sink(args));
    return fail("session bus: " + message_of(address_error.get()));
  }
  raw = nullptr;
  GDBusConnection* conn_raw = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  g_free(address);
  ErrorPtr connect_error(raw);
  if (!conn_raw) {
    g_variant_unref(g_variant_ref_sink(args));
    return fail("session bus: " + message_of(connect_error.get()));
  }
  std::unique_ptr<GDBusConnection, ConnectionClose> conn(conn_raw);

  raw = nullptr;
  // The timeout bounds this call alone, not the address lookup or the connection above.
  GVariant* reply = g_dbus_connection_call_sync(conn.get(), "org.freedesktop.FileManager1",
                                                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                                "ShowItems", args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<gint>(timeout.count()), nullptr, &raw);
  ErrorPtr call_error(raw);
  if (!reply) return fail("ShowItems: " + message_of(call_error.get()));
  g_variant_unref(reply);
  return {};
}

Status reveal_in_file_manager(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
  // Any failure, a timeout included, leads to the fallback, and its error text is dropped.
  if (show_items_in_file_manager({file}, timeout)) return {};
  return open_with_default_handler(path_to_text(file.parent_path()));
}

}  // namespace quillet::platform
