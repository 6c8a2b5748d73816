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

namespace detail {
// The text view of an error value: the Error's text, other error records as they are.
inline const std::string& error_view(const Error& e) { return e.text; }
inline std::string&& error_view(Error&& e) { return std::move(e.text); }
template <class E>
const E& error_view(const E& e) { return e; }
template <class E>
E&& error_view(E&& e) { return std::move(e); }
}  // namespace detail

// E is the error record; a module whose callers branch on more than one text (an
// HTTP status, a retry delay) uses its own record in place of Error.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, T> &&
                                 !std::is_same_v<std::decay_t<U>, E> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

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

  // The error text for Error, else the error record.
  decltype(auto) error() const& { return detail::error_view(std::get<1>(v_)); }
  decltype(auto) error() && { return detail::error_view(std::get<1>(std::move(v_))); }
  E take_error() { return std::move(std::get<1>(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }
  T value_or(T fallback) && { return ok() ? std::move(*this).value() : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  Result() = default;
  Result(E e) : err_(std::move(e)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  decltype(auto) error() const& { return detail::error_view(err_); }
  decltype(auto) error() && { return detail::error_view(std::move(err_)); }
  E take_error() { return std::move(err_); }

 private:
  E err_{};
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
      return qtry_result_.take_error();                    \
    ::quillet::detail::qtry_unwrap(std::move(qtry_result_)); \
  })

namespace quillet::detail {
template <class T, class E>
T qtry_unwrap(Result<T, E>&& r) { return std::move(r).value(); }
template <class E>
void qtry_unwrap(Result<void, E>&&) {}
}  // namespace quillet::detail
