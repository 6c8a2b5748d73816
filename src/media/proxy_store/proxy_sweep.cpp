/*
 * Clears the proxy folder of finished proxy files that the catalog's rows do not name. The sweep
 * opens the folder once, lists it, gathers the file names the rows claim, then unlinks what passes
 * the type, name, row and age tests. Listing, time reading and unlinking share one folder
 * descriptor, so they act on the same directory even if its path is changed meanwhile. When the
 * listing or the rows cannot be read, it ends with nothing removed.
 */
#include "media/proxy_store/proxy_sweep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/automation_v2/automation_proxies.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "media/proxy_store/ai_media_proxy.h"
#include "platform/folder_walk.h"
#include "platform/fs.h"
#include "services/services.h"

namespace quillet::media::proxy_store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProxyNameLead = "QL-PROXY-";
constexpr std::size_t kProxyNameDigits = 32;

bool is_lower_hex_digits(std::string_view text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void report_unrecorded_proxy_sweep(const fs::path& path, const std::string& why) {
  std::fprintf(stderr, "Startup cleanup could not remove %s: %s\n", path_to_text(path).c_str(), why.c_str());
}

// The comparison is strict: a file stamped exactly at the start counts as new and stays.
bool written_before(const platform::FileTime& written, std::chrono::system_clock::time_point started) {
  using namespace std::chrono;
  const auto at = seconds(written.seconds) + nanoseconds(written.nanoseconds);
  return system_clock::time_point(duration_cast<system_clock::duration>(at)) < started;
}

}  // namespace

// The length is tested first, 9 + 32 + 4 = 45 characters, which keeps the substr calls in range.
// Upper-case digits fail, and so does a temporary's leading dot.
bool is_proxy_file_name(std::string_view name) {
  if (name.size() != kProxyNameLead.size() + kProxyNameDigits + 4 || !name.starts_with(kProxyNameLead)) return false;
  const std::string_view extension = name.substr(name.size() - 4);
  return is_lower_hex_digits(name.substr(kProxyNameLead.size(), kProxyNameDigits)) &&
         (extension == ".jpg" || extension == ".mp4");
}

void remove_unrecorded_proxies(Services& services, std::chrono::system_clock::time_point started) {
  const fs::path folder = services.profile().automation_proxies_dir();
  const platform::UniqueFd folder_fd = platform::open_folder_inside(services.profile().root(), folder);
  if (!folder_fd) return;  // no proxy made yet, or not the profile's own folder
  std::vector<platform::FolderEntry> entries;
  if (const int error = platform::list_folder_at(folder_fd.get(), entries); error != 0) {
    report_unrecorded_proxy_sweep(folder, io_error_to_string(error));
    return;
  }
  const Result<std::vector<AutomationProxy>> rows = db::list_automation_proxies_lru(services.catalog());
  if (!rows) {
    // Which files the rows name cannot be told: none goes.
    report_unrecorded_proxy_sweep(folder, rows.error());
    return;
  }
  // Bare file names are gathered because the listing yields bare names; a row whose path lies
  // outside the folder protects nothing here.
  std::unordered_set<std::string> named;
  for (const AutomationProxy& row : *rows)
    if (const auto entry = proxies_folder_entry(row.proxy_path, folder)) named.insert(entry->filename().native());
  for (const platform::FolderEntry& entry : entries) {
    if (entry.type != fs::file_type::regular || !is_proxy_file_name(entry.name) || named.contains(entry.name)) continue;
    // One written since the start is this program's own, its row perhaps not
    // stored yet.
    const Result<platform::FileTimes> times = platform::read_file_times_at(folder_fd.get(), entry.name.c_str());
    // Unreadable times spare the file too, since its age is then unknown.
    if (!times || !written_before(times->modified, started)) continue;
    if (::unlinkat(folder_fd.get(), entry.name.c_str(), 0) == 0) continue;
    // ENOENT means the file is already gone, which is the result wanted. errno is copied first,
    // before the report's own calls can overwrite it.
    if (const int error = errno; error != ENOENT) report_unrecorded_proxy_sweep(folder / entry.name, io_error_to_string(error));
  }
}

}  // namespace quillet::media::proxy_store
