#pragma once
// Managed state: long-lived services registered once at start-up and looked up by
// type from command bodies and background threads.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace quillet::shell {

class StateRegistry {
 public:
  // Registers the value unless one of its type is already there; returns whether it
  // was registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(value)).second;
  }

  // The registered value of type T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace quillet::shell
