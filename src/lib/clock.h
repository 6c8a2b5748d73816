#pragma once
// The one wall clock of the process. Every time the program stores or compares
// against "now" is read here, and every pause a test may want to skip goes through
// it, so that a test can set the time and run waits of seconds or an hour at once.

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>

namespace quillet {

class Clock {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  // False when the token fired before the pause was over.
  using Sleep = std::function<bool(std::stop_token, std::chrono::milliseconds)>;

  // The system time, unless a test set its own.
  std::chrono::system_clock::time_point now() const;
  // A cancellable pause (cancellable_sleep), unless a test set its own.
  bool sleep(std::stop_token token, std::chrono::milliseconds pause) const;

  // An empty function puts the default back.
  void set(Now now);
  void set_sleep(Sleep sleep);

  // The clock of code that has no service context to take one from (a catalog
  // opened on its own); nothing replaces its time.
  static const Clock& system();

 private:
  mutable std::mutex mu_;
  Now now_;
  Sleep sleep_;
};

}  // namespace quillet
