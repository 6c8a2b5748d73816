#pragma once
// A mutex that remembers an abnormal end: when a guard is destroyed while an
// exception unwinds through its scope, the mutex is marked broken, and every later
// lock attempt reports that instead of letting a caller work on a state the failed
// holder may have left half-done. A broken mutex stays broken for its lifetime.

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quillet {

class PoisoningMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
      owner_->mu_.unlock();
    }

   private:
    friend class PoisoningMutex;
    explicit Guard(PoisoningMutex& owner)
        : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
    PoisoningMutex* owner_;
    int exceptions_;
  };

  // Blocks until the mutex is free; nothing when it is broken (the mutex is then
  // released again at once).
  std::optional<Guard> lock() {
    mu_.lock();
    if (broken_) {
      mu_.unlock();
      return std::nullopt;
    }
    return Guard(*this);
  }

  bool broken() const {
    std::lock_guard hold(mu_);
    return broken_;
  }

 private:
  mutable std::mutex mu_;
  bool broken_ = false;  // guarded by mu_
};

}  // namespace quillet
