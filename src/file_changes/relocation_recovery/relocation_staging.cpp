#include "file_changes/relocation_recovery/relocation_staging.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/errors.h"
#include "lib/json/record.h"
#include "lib/path_keys.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "lib/uuid.h"
#include "models/catalog/asset_files.h"
#include "platform/fs.h"

namespace quillet::file_changes::relocation_recovery {

QUILLET_JSON_RECORD_DEFINE(RelocationMove,
    field<&Self::source>("source"),
    field<&Self::destination>("destination"));

QUILLET_JSON_RECORD_DEFINE(RelocationPlan,
    field<&Self::transaction_id>("transactionId"),
    field<&Self::moves>("moves"));

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 22> kDeviceNames = {
    "con", "prn", "aux", "nul", "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

bool is_forbidden_name_char(char32_t cp) {
  switch (cp) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return is_unicode_control(cp);
  }
}

// A file's identity, so that a destination reached under another spelling (a drive
// that ignores letter case) is known as one of the asset's own files.
using FileIdentity = std::pair<dev_t, ino_t>;

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// The text after the last "." of the recorded name; none when the only dot leads.
std::optional<std::string> recorded_extension(const fs::path& path) {
  std::string name = path.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

}  // namespace

std::string relocation_path_key(const fs::path& path) { return path_key(path); }

Status rename_relocation_file(FileIo& io, const fs::path& from, const fs::path& to) {
  int os_error = 0;
  if (platform::rename_noreplace(io, from, to, err::relocationDestinationExists, &os_error)) return {};
  return fail(fmt::format("{} -> {}: {}", path_to_text(from), path_to_text(to), io_error_to_string(os_error)));
}

Status validate_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || trim_unicode_whitespace(name).size() != name.size())
    return fail_code_only(err::filenameEmpty);
  if (name.back() == '.') return fail_code_only(err::filenameInvalid);
  for (size_t i = 0; i < name.size();)
    if (is_forbidden_name_char(decode_utf8(name, i))) return fail_code_only(err::filenameInvalid);
  std::string_view device = name.substr(0, name.find('.'));
  for (std::string_view reserved : kDeviceNames)
    if (ascii_case_insensitive_equal(device, reserved)) return fail_code_only(err::filenameReserved);
  return {};
}

Result<RelocationPlan> plan_asset_relocation(const models::Asset& asset, const fs::path& destination_folder,
                                             std::string_view basename) {
  QTRY(validate_file_name(basename));
  std::error_code ec;
  fs::path root = fs::canonical(fs::path(asset.root_folder), ec);
  if (ec) return fail(fmt::format("Catalog root {} is unavailable: {}", asset.root_folder, io_error_to_string(ec)));
  fs::path destination = fs::canonical(destination_folder, ec);
  if (ec)
    return fail(fmt::format("Destination folder {} is unavailable: {}", path_to_text(destination_folder),
                            io_error_to_string(ec)));
  if (!fs::is_directory(destination, ec))
    return fail(coded_error(err::relocationDestinationNotFolder, path_to_text(destination_folder)));

  std::vector<fs::path> owned = models::asset_owned_files(asset);
  if (owned.empty()) return fail_code_only(err::relocationNoFiles);

  std::unordered_set<std::string> source_keys;
  std::set<FileIdentity> source_identities;
  for (const fs::path& file : owned) {
    source_keys.insert(relocation_path_key(file));
    fs::path canonical = fs::canonical(file, ec);
    if (!ec) source_keys.insert(relocation_path_key(canonical));
    if (auto id = identity_of(file)) source_identities.insert(*id);
  }

  RelocationPlan plan;
  std::unordered_set<std::string> destination_keys;
  for (const fs::path& file : owned) {
    // The catalog and the journal keep both ends as text; a lossy one names
    // another file or none.
    QTRY(require_utf8_path(file.native()));
    fs::path source = fs::canonical(file, ec);
    if (ec) return fail(fmt::format("Owned file {} is unavailable: {}", path_to_text(file), io_error_to_string(ec)));
    if (!fs::is_regular_file(source, ec)) return fail("Owned path is not a file: " + path_to_text(file));
    if (!path_within(source, root)) return fail("Owned file is outside the catalog root: " + path_to_text(file));
    std::optional<std::string> extension = recorded_extension(file);
    if (!extension) return fail("Owned file has no extension: " + path_to_text(file));

    fs::path target = destination_folder / (std::string(basename) + "." + *extension);
    QTRY(require_utf8_path(target.native()));
    fs::path canonical_target = fs::canonical(target, ec);
    std::string target_key = relocation_path_key(ec ? target : canonical_target);
    if (!destination_keys.insert(target_key).second)
      return fail("Multiple owned files would use the same destination: " + path_to_text(target));
    if (platform::path_exists(target) && !source_keys.contains(target_key)) {
      // The same file under another spelling (a drive that ignores case) is ours too.
      auto id = identity_of(target);
      if (!id || !source_identities.contains(*id))
        return fail(coded_error(err::relocationDestinationExists, path_to_text(target)));
    }
    if (relocation_path_key(source) == target_key && source.filename().native() == target.filename().native())
      continue;
    plan.moves.push_back({file, target});
  }
  plan.transaction_id = new_uuid_v4();
  return plan;
}

std::vector<fs::path> temporary_paths_for_moves(const RelocationPlan& plan) {
  std::vector<fs::path> paths;
  paths.reserve(plan.moves.size());
  for (size_t i = 0; i < plan.moves.size(); ++i)
    paths.push_back(plan.moves[i].source.parent_path() /
                    fmt::format(".vantorel-relocate-{}-{}.tmp", plan.transaction_id, i));
  return paths;
}

namespace {

std::vector<std::string> unstage_relocation_moves(FileIo& io, const std::vector<RelocationMove>& moves,
                                                  const std::vector<fs::path>& staging, size_t staged) {
  std::vector<std::string> errors;
  for (size_t i = staged; i-- > 0;) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(staging[i], ec))) continue;
    if (Status s = rename_relocation_file(io, staging[i], moves[i].source); !s) errors.push_back(s.error());
  }
  return errors;
}

std::string with_rollback_suffix(std::string text, const std::vector<std::string>& errors) {
  if (errors.empty()) return text;
  text += ". Rollback was incomplete: ";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += "; ";
    text += errors[i];
  }
  return text;
}

}  // namespace

Status stage_relocation_moves(FileIo& io, const RelocationPlan& plan, bool* undone) {
  bool ignored = false;
  bool& back = undone ? *undone : ignored;
  back = false;
  if (plan.moves.empty()) return {};
  const std::vector<RelocationMove>& moves = plan.moves;
  std::vector<fs::path> staging = temporary_paths_for_moves(plan);
  for (size_t i = 0; i < moves.size(); ++i) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(staging[i], ec))) {
      // The sources staged so far stay staged, for the journal's recovery.
      back = i == 0;
      return fail("Temporary relocation path already exists: " + path_to_text(staging[i]));
    }
    int os_error = 0;
    if (!platform::rename_noreplace(io, moves[i].source, staging[i], err::relocationDestinationExists, &os_error)) {
      std::vector<std::string> errors = unstage_relocation_moves(io, moves, staging, i);
      back = errors.empty();
      return fail(with_rollback_suffix(
          fmt::format("Cannot stage {}: {}", path_to_text(moves[i].source), io_error_to_string(os_error)), errors));
    }
  }
  for (size_t i = 0; i < moves.size(); ++i) {
    int os_error = 0;
    if (platform::rename_noreplace(io, staging[i], moves[i].destination, err::relocationDestinationExists, &os_error))
      continue;
    std::vector<std::string> errors;
    for (size_t j = i; j-- > 0;)
      if (Status s = rename_relocation_file(io, moves[j].destination, staging[j]); !s) errors.push_back(s.error());
    for (std::string& e : unstage_relocation_moves(io, moves, staging, moves.size())) errors.push_back(std::move(e));
    back = errors.empty();
    return fail(with_rollback_suffix(
        fmt::format("Cannot move to {}: {}", path_to_text(moves[i].destination), io_error_to_string(os_error)),
        errors));
  }
  // The catalog names the new places next: the moves must be on the disk before it,
  // or a power cut after its commit brings the files back where it no longer looks.
  std::set<fs::path> folders;
  for (size_t i = 0; i < moves.size(); ++i) {
    folders.insert(moves[i].source.parent_path());
    folders.insert(staging[i].parent_path());
    folders.insert(moves[i].destination.parent_path());
  }
  return flush_relocation_folders(io, folders);
}

Status flush_relocation_folders(FileIo& io, const std::set<fs::path>& folders) {
  for (const fs::path& folder : folders)
    if (int err = io.flush_folder(folder, Durability::journal)) return fail(path_error_text(folder, err));
  return {};
}

}  // namespace quillet::file_changes::relocation_recovery
