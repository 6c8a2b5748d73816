#pragma once
// Result<T>: a value or a coded error text. Nothing is thrown across module
// boundaries; fallible functions return one of these instead.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillet {

// The error side of a Result: one text, normally a coded error
// ("quillet:<code>|<detail>") or a reader's message.
struct Error {
  std::string text;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, T> &&
                                 !std::is_same_v<std::decay_t<U>, Error> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const& { return std::get<1>(v_).text; }
  std::string&& error() && { return std::move(std::get<1>(v_).text); }
  Error take_error() { return std::move(std::get<1>(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : err_(std::move(e.text)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const& { return err_; }
  std::string&& error() && { return std::move(err_); }
  Error take_error() { return Error{std::move(err_)}; }

 private:
  std::string err_;
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace quillet

// Propagate the error of a Result, or yield its value:
//   auto rows = QTRY(load_rows(conn));
//   QTRY(write_file(path, text));
#define QTRY(expr)                                         \
  ({                                                       \
    auto&& qtry_result_ = (expr);                          \
    if (!qtry_result_.ok())                                \
      return ::quillet::Error{std::move(qtry_result_).error()}; \
    ::quillet::detail::qtry_unwrap(std::move(qtry_result_)); \
  })

namespace quillet::detail {
template <class T>
T qtry_unwrap(Result<T>&& r) { return std::move(r).value(); }
inline void qtry_unwrap(Result<void>&&) {}
}  // namespace quillet::detail
