#include "profile/profile_cli.h"

#include <cstdio>

#include <fmt/format.h>

#include "lib/json/write.h"
#include "lib/text.h"
#include "profile/open_profile.h"
#include "profile/profile_backup.h"
#include "profile/profile_lock.h"
#include "profile/profile_restore.h"
#include "profile/profile_upgrade.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

struct Command {
  std::string_view name;
  size_t paths;
};

constexpr Command kCommands[] = {
    {"--check-profile", 1},
    {"--backup-profile", 1},
    {"--upgrade-profile", 1},
    {"--restore-profile-backup", 2},
};

std::string error_object(std::string_view message) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.string_value(utf8_lossy(message));
  w.end_object();
  return w.take();
}

Result<std::string> check_profile(const fs::path& dir) {
  bool upgrade = QTRY(check_profile_upgrade(dir, true));
  json::Writer w;
  w.begin_object();
  w.key("upgradeRequired");
  w.bool_value(upgrade);
  w.end_object();
  return w.take();
}

Result<std::string> backup(FileIo& io, const fs::path& dir) {
  ProfileLock lock = QTRY(lock_profile(io, dir));
  QTRY(check_profile_upgrade(dir, true));
  fs::path folder = QTRY(backup_profile(io, dir));
  lock.release();
  json::Writer w;
  w.begin_object();
  w.key("backup");
  w.string_value(path_to_text(folder));
  w.end_object();
  return w.take();
}

Result<std::string> upgrade(FileIo& io, const fs::path& dir) {
  ProfileLock lock = QTRY(open_profile(io, dir));
  lock.release();
  json::Writer w;
  w.begin_object();
  w.key("databaseVersion");
  w.int_value(kCatalogSchemaVersion);
  w.key("settingsVersion");
  w.int_value(kSettingsFormatVersion);
  w.end_object();
  return w.take();
}

Result<std::string> restore(FileIo& io, const fs::path& backup_dir, const fs::path& target,
                            std::string_view target_as_given) {
  QTRY(restore_profile_backup(io, backup_dir, target));
  json::Writer w;
  w.begin_object();
  w.key("restoredProfile");
  w.string_value(utf8_lossy(target_as_given));
  w.key("deliveriesRequireInspection");
  w.bool_value(true);
  w.end_object();
  return w.take();
}

Result<std::string> run_command(FileIo& io, const Command& cmd, const std::vector<std::string>& args) {
  if (args.size() - 1 != cmd.paths)
    return fail(fmt::format("{} requires {} absolute path argument(s)", args[0], cmd.paths));
  fs::path first = QTRY(absolute_profile_path(args[1]));
  if (cmd.name == "--check-profile") return check_profile(first);
  if (cmd.name == "--backup-profile") return backup(io, first);
  if (cmd.name == "--upgrade-profile") return upgrade(io, first);
  fs::path second = QTRY(absolute_profile_path(args[2]));
  return restore(io, first, second, args[2]);
}

}  // namespace

Result<fs::path> absolute_profile_path(std::string_view arg) {
  if (arg.empty() || arg.front() != '/') return fail("Use an absolute profile path");
  return fs::path(std::string(arg));
}

ProfileCliOutcome run_profile_cli_args(FileIo& io, const std::vector<std::string>& args) {
  ProfileCliOutcome out;
  if (args.empty()) return out;
  const Command* cmd = nullptr;
  for (const Command& c : kCommands)
    if (args[0] == c.name) cmd = &c;
  if (!cmd) return out;

  out.handled = true;
  Result<std::string> result = run_command(io, *cmd, args);
  if (result) {
    out.exit_code = 0;
    out.stdout_text = std::move(result).value() + "\n";
  } else {
    out.exit_code = 1;
    out.stderr_text = error_object(result.error()) + "\n";
  }
  return out;
}

ProfileCliResult run_profile_cli(FileIo& io, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ProfileCliOutcome outcome = run_profile_cli_args(io, args);
  if (!outcome.handled) return {};
  if (!outcome.stdout_text.empty()) {
    std::fwrite(outcome.stdout_text.data(), 1, outcome.stdout_text.size(), stdout);
    std::fflush(stdout);
  }
  if (!outcome.stderr_text.empty()) {
    std::fwrite(outcome.stderr_text.data(), 1, outcome.stderr_text.size(), stderr);
    std::fflush(stderr);
  }
  return {true, outcome.exit_code};
}

}  // namespace quillet
