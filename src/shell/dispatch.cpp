#include "shell/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/runtime.h"

namespace quillet::shell {

namespace detail {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

std::string missing_key(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command).append(" missing required key ").append(key);
  return out;
}

}  // namespace detail

void CommandList::bad_declaration(const std::string& name) {
  std::fprintf(stderr, "command %s: argument keys do not match the body's parameters\n", name.c_str());
  std::abort();
}

namespace {

std::vector<CommandModule>& modules() {
  static std::vector<CommandModule> list;
  return list;
}

struct Table {
  std::vector<CommandSpec> specs;
  std::unordered_map<std::string_view, const CommandSpec*> by_name;
};

const Table& table() {
  static const Table t = [] {
    Table t;
    CommandList list;
    for (CommandModule m : modules()) m(list);
    t.specs = std::move(list.specs());
    for (const CommandSpec& s : t.specs) {
      if (!t.by_name.emplace(s.name, &s).second) {
        std::fprintf(stderr, "command %s is registered twice\n", s.name.c_str());
        std::abort();
      }
    }
    return t;
  }();
  return t;
}

void run_entry(const CommandSpec& spec, App& app, const json::Value& payload, Responder& responder) {
  Reply reply = [&]() -> Reply {
    try {
      return spec.run(app, payload);
    } catch (const std::exception& e) {
      return fail(std::string("command task failed: ") + e.what());
    } catch (...) {
      return fail("command task failed");
    }
  }();
  if (reply) responder.resolve(*reply);
  else responder.reject(reply.error());
}

}  // namespace

CommandRegistrar::CommandRegistrar(CommandModule module) { modules().push_back(module); }

const CommandSpec* find_command(std::string_view name) {
  const auto& t = table();
  auto it = t.by_name.find(name);
  return it == t.by_name.end() ? nullptr : it->second;
}

size_t command_count() { return table().specs.size(); }

const std::vector<CommandSpec>& registered_commands() { return table().specs; }

bool invoke_handler(App& app, std::string_view name, json::Value payload, Responder& responder) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  if (spec->mode == Mode::sync) {
    run_entry(*spec, app, payload, responder);
    return true;
  }
  // The payload and the answer channel move into the task; the handler returns at once.
  auto call = std::make_shared<std::pair<json::Value, Responder>>(std::move(payload), std::move(responder));
  Services& services = app.services();
  ElasticPool& pool = spec->mode == Mode::blocking ? services.blocking_pool() : services.task_pool();
  pool.post([spec, &app, call] { run_entry(*spec, app, call->first, call->second); }, spec->name);
  return true;
}

void handle_request_line(App& app, std::string_view line) {
  auto parsed = json::parse_json_value(line);
  Host& host = app.host();
  auto invalid = [&](std::string_view id_json, std::string_view reason) {
    Responder r(&host, std::string(id_json));
    r.reject(std::string("invalid request: ") + std::string(reason));
  };
  if (!parsed) return invalid("null", parsed.error());
  json::Value& req = *parsed;
  if (!req.is_object()) return invalid("null", "a request must be a JSON object");
  const json::Value* id = req.find("id");
  std::string id_json = "null";
  if (id && (id->is_number() || id->is_string())) id_json = json::write_compact(*id);
  if (!id) return invalid(id_json, "missing field `id`");
  if (id_json == "null") return invalid(id_json, "`id` must be a number or a string");
  const json::Value* cmd = req.find("cmd");
  if (!cmd) return invalid(id_json, "missing field `cmd`");
  if (!cmd->is_string()) return invalid(id_json, "`cmd` must be a string");
  json::Value args = json::Object{};
  if (const json::Value* a = req.find("args")) {
    if (!a->is_object()) return invalid(id_json, "`args` must be an object");
    args = std::move(*req.as_object().find("args"));
  }
  std::string name = cmd->as_string();
  Responder responder(&host, id_json);
  if (!invoke_handler(app, name, std::move(args), responder))
    responder.reject("Command " + name + " not found");
}

}  // namespace quillet::shell
