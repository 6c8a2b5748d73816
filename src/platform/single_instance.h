#pragma once
// One running instance per profile. The first instance owns an abstract-namespace
// Unix socket named after the profile ("Local\Quillet.Profile.<hex>.Focus") and
// listens on the thread "instance-focus"; a later instance for the same profile
// connects, sends one byte and is told to end. Abstract sockets vanish with their
// owner, so a crashed instance never leaves the name behind.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quillet::platform {

// The profile folder's key: its real path when it resolves (links followed),
// else the path as given, as UTF-8 text (ill-formed bytes become U+FFFD). Case
// and backslashes are kept: on Linux they tell distinct files apart.
std::string profile_focus_key(const std::filesystem::path& profile_dir);

// "Local\Quillet.Profile." + lower-case hex SHA-256 of the key + ".Focus".
std::string focus_event_name(const std::filesystem::path& profile_dir);

// The first instance's listener. Each signal from a later instance calls the
// callback once, on the listener's thread. Signals from other users' processes
// are ignored.
class FocusListener {
 public:
  ~FocusListener();  // stop()
  FocusListener(const FocusListener&) = delete;
  FocusListener& operator=(const FocusListener&) = delete;

  // Ends the thread and releases the name; no callback runs after it returns.
  // Must not be called from the callback itself.
  void stop();
  const std::string& name() const;

  struct State;
  explicit FocusListener(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> s_;
};

enum class FocusResult {
  Created,    // this process is the first instance: `listener` is set
  Signalled,  // another instance serves the profile and was told to come forward
};

struct FocusOutcome {
  FocusResult result = FocusResult::Signalled;
  std::unique_ptr<FocusListener> listener;
};

// Errors: "quillet:singleInstance|<system text>"; the name being held by another
// user's process is reported the same way ("Permission denied").
Result<FocusOutcome> signal_or_create_focus_event(const std::filesystem::path& profile_dir,
                                                  std::function<void()> on_focus);
// The same for a given socket name.
Result<FocusOutcome> signal_or_create_focus_socket(std::string_view name,
                                                   std::function<void()> on_focus);

}  // namespace quillet::platform
