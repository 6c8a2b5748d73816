/*
 * Runs a bus daemon as a child process and answers for one D-Bus object from a background thread,
 * so that a test can check which files were asked to be shown. Once the daemon is spawned, the
 * constructor waits for serve() to report success or failure. After a success, calls are recorded
 * on the serving thread and read on the test's thread through calls(), with a mutex between them.
 */
#pragma once
// A private session bus (the real dbus-daemon) with a stand-in file manager that
// owns org.freedesktop.FileManager1 and records the files of every ShowItems call.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace quillet::testing {

class FileManagerStub {
 public:
  explicit FileManagerStub(const std::filesystem::path& dir) : socket_(dir / "bus") {
    platform::SpawnOptions options;
    options.stdout_mode = platform::Stdio::Null;
    options.stderr_mode = platform::Stdio::Null;
    // With --nofork the daemon stays in the spawned process, so daemon_ is a handle on the daemon
    // itself, not on a parent that has already exited.
    auto daemon = platform::ChildProcess::spawn(
        "/usr/bin/dbus-daemon", {"--session", "--nofork", "--address=unix:path=" + socket_.string()}, options);
    if (!daemon) {
      ADD_FAILURE() << daemon.error();
      // No thread runs yet at this point, so the destructor finds context_ null and nothing to
      // join.
      return;
    }
    daemon_.emplace(std::move(*daemon));
    std::promise<bool> ready;
    auto served = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    if (!served.get()) ADD_FAILURE() << "the stand-in file manager did not start";
  }
  ~FileManagerStub() {
    stop_ = true;
    // stop_ is set before the wakeup: the loop blocks inside an iteration, and if it woke to a
    // false stop_ it would block again and the join would hang.
    if (context_) g_main_context_wakeup(context_);
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return "unix:path=" + socket_.string(); }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
      "<arg type='s' name='startupId' direction='in'/></method>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FileManagerStub*>(self_ptr);
    std::vector<std::string> uris;
    GVariantIter* iter = nullptr;
    const gchar* startup = nullptr;
    // The iterator is allocated here and must be freed, while startup merely points into
    // parameters.
    g_variant_get(parameters, "(as&s)", &iter, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(iter, "&s", &uri)) uris.emplace_back(uri);
    g_variant_iter_free(iter);
    {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(std::move(uris));
    }
    // The reply goes out after the call is stored, so a caller that waits for it then finds its
    // call in calls(). It is empty because ShowItems declares no out argument.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve(std::promise<bool>& ready) {
    context_ = g_main_context_new();
    // GDBus delivers method calls to the context that was the thread's default at registration, so
    // this has to come before register_object for on_call to run in the loop below.
    g_main_context_push_thread_default(context_);
    GDBusConnection* conn = nullptr;
    // The daemon needs a moment before its socket takes connections.
    for (int i = 0; i < 200 && !conn; ++i) {
      conn = g_dbus_connection_new_for_address_sync(
          address().c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      // 200 tries with 25 ms after each failure give the daemon about five seconds.
      if (!conn) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {&FileManagerStub::on_call, nullptr, nullptr, {}};
    bool ok = conn && info &&
              g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                                this, nullptr, nullptr) > 0;
    if (ok) {
      // The name is requested after the object is registered, so a client that sees the name owned
      // also finds the object.
      GVariant* owned = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      ok = owned != nullptr;
      if (owned) g_variant_unref(owned);
    }
    ready.set_value(ok);
    while (ok && !stop_) g_main_context_iteration(context_, TRUE);
    if (info) g_dbus_node_info_unref(info);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(context_);
  }

  std::filesystem::path socket_;
  std::optional<platform::ChildProcess> daemon_;
  std::thread thread_;
  std::atomic<GMainContext*> context_{nullptr};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace quillet::testing
