#pragma once
// Command entries. Each command module declares its commands once, in its own .cpp:
//
//   QUILLET_COMMANDS(app_info) {
//     list.add("get_app_info", Mode::sync, {}, [](App&) { return app_info(); });
//     list.add("list_automation_jobs", Mode::blocking, {"limit"},
//              [](App& app, std::optional<uint32_t> limit) -> Result<std::vector<Job>> {...});
//   }
//
// The argument keys name the body's parameters after the App&, in order; each is read
// from the payload by its type's JSON reader. A body returns void, Status, T or
// Result<T>; T is written with its JSON writer.

#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json/codec.h"
#include "lib/json/write.h"
#include "lib/result.h"
#include "shell/app.h"

namespace quillet::shell {

enum class Mode { sync, awaited, blocking };

// What a command's entry produces: the result as JSON text, or the error text that
// the reply carries as a JSON string.
using Reply = Result<std::string>;

struct CommandSpec {
  std::string name;
  Mode mode;
  std::function<Reply(App&, const json::Value& payload)> run;
  // The argument keys in the body's parameter order.
  std::vector<std::string> keys;
};

namespace detail {

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_result : std::false_type {};
template <class T> struct is_result<Result<T>> : std::true_type {};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);

template <class T>
Result<T> read_arg(const json::Value& payload, std::string_view command, std::string_view key) {
  const json::Value* v = payload.find(key);
  if (!v) {
    if constexpr (is_optional<T>::value) return T{};
    else return fail(invalid_args(key, command, missing_key(command, key)));
  }
  auto r = json::from_value<T>(*v);
  if (!r) return fail(invalid_args(key, command, r.error()));
  return std::move(*r);
}

template <class R>
Reply write_result(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (is_result<T>::value) {
    if (!r.ok()) return Error{std::move(r).error()};
    if constexpr (std::is_void_v<typename T::value_type>)
      return std::string("null");
    else
      return write_result(std::move(r).value());
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return json::write_compact(r);
  } else {
    // A result that has no JSON form (a path that is not UTF-8) fails the call
    // with the writer's message rather than answering with altered text.
    return json::try_to_json(r);
  }
}

template <class F> struct body_traits : body_traits<decltype(&F::operator())> {};
template <class C, class R, class... A> struct body_traits<R (C::*)(App&, A...) const> {
  using args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A> struct body_traits<R (C::*)(App&, A...)> {
  using args = std::tuple<std::decay_t<A>...>;
};

template <class F, class... A, size_t... I>
Reply invoke_body(F& body, App& app, [[maybe_unused]] const json::Value& payload,
                  [[maybe_unused]] std::string_view name,
                  [[maybe_unused]] const std::vector<std::string>& keys, std::tuple<A...>*,
                  std::index_sequence<I...>) {
  std::tuple<std::optional<A>...> args;
  std::string error;
  // Read in parameter order; the first argument that fails stops the reading.
  bool ok = ([&] {
    auto r = read_arg<A>(payload, name, keys[I]);
    if (!r) { error = std::move(r).error(); return false; }
    std::get<I>(args).emplace(std::move(*r));
    return true;
  }() && ...);
  if (!ok) return Error{std::move(error)};
  if constexpr (std::is_void_v<decltype(body(app, std::move(*std::get<I>(args))...))>) {
    body(app, std::move(*std::get<I>(args))...);
    return std::string("null");
  } else {
    return write_result(body(app, std::move(*std::get<I>(args))...));
  }
}

}  // namespace detail

class CommandList {
 public:
  template <class F>
  void add(std::string name, Mode mode, std::initializer_list<std::string_view> keys, F body) {
    using Args = typename detail::body_traits<F>::args;
    std::vector<std::string> key_list(keys.begin(), keys.end());
    if (key_list.size() != std::tuple_size_v<Args>) {
      bad_declaration(name);
      return;
    }
    std::string cmd = name;
    specs_.push_back(CommandSpec{
        std::move(name), mode,
        [body = std::move(body), keys = key_list, cmd](App& app, const json::Value& payload) mutable {
          return detail::invoke_body(body, app, payload, cmd, keys, static_cast<Args*>(nullptr),
                                     std::make_index_sequence<std::tuple_size_v<Args>>{});
        },
        std::move(key_list)});
  }
  std::vector<CommandSpec>& specs() { return specs_; }

 private:
  [[noreturn]] static void bad_declaration(const std::string& name);
  std::vector<CommandSpec> specs_;
};

using CommandModule = void (*)(CommandList&);

struct CommandRegistrar {
  explicit CommandRegistrar(CommandModule module);
};

}  // namespace quillet::shell

#define QUILLET_COMMANDS(id)                                                        \
  static void quillet_command_module_##id(::quillet::shell::CommandList& list);    \
  static const ::quillet::shell::CommandRegistrar quillet_command_registrar_##id{ \
      &quillet_command_module_##id};                                               \
  static void quillet_command_module_##id(::quillet::shell::CommandList& list)
