/*
 * Checks a connector archive before it is installed, and checks folders on disk against the file
 * list of a manifest. The archive side reads the package into memory, gathers its entries in a map
 * keyed by ASCII-lowercased path, validates the manifest on its own, and then matches entries,
 * names and SHA-256 digests against it. The folder side compares the set of names, the digests, or
 * first one and then the other, working from an open descriptor of the folder. Both sides fold
 * case the same way, so two paths that differ only in ASCII case count as one. Package failures
 * come back as coded errors, while folder checks return the first fault as text, with nullopt
 * meaning that none was found.
 */
#include "connectors/package.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "lib/build_info.h"
#include "lib/errors.h"
#include "lib/read_file.h"
#include "lib/semver.h"
#include "lib/sha256.h"
#include "lib/text.h"
#include "lib/zip_reader.h"
#include "platform/folder_walk.h"

namespace quillet::connectors {
namespace {

namespace fs = std::filesystem;

Error invalid(std::string_view detail) { return fail_coded(err::connectorPackageInvalid, detail); }

// A trailing backslash counts too, so an entry named "lib\" is skipped as a folder before
// safe_package_path could refuse it for the backslash.
bool is_directory_entry(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The mask keeps the file-type bits of a Unix mode: 0120777 gives 0120000, a link, while 0100644
// gives 0100000, a regular file. An entry without a mode is not taken for a link.
bool is_symlink_mode(const std::optional<std::uint32_t>& mode) {
  return mode && (*mode & 0170000u) == 0120000u;
}

// The sum sticks at UINT64_MAX instead of wrapping round to a small value that would pass a limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

bool is_identifier_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// An empty list is accepted. The insert stands last in the condition, so it runs only for a
// well-formed name and fails only on a repeat. The views in `seen` point into the caller's
// strings, which outlive the set.
Status check_capabilities(const std::vector<std::string>& capabilities) {
  if (capabilities.size() > 16) return invalid("too many connector capabilities");
  std::set<std::string_view> seen;
  for (const std::string& c : capabilities)
    if (c.empty() || c.size() > 64 || !std::all_of(c.begin(), c.end(), is_identifier_char) || !seen.insert(c).second)
      return invalid("invalid connector capability: " + c);
  return ok_status();
}

// Each kind is tied to one pair of manifest and protocol versions: 4 and 1 for a keyword source, 3
// and 2 for a destination, 2 and 1 for metadata. Only a destination may carry destinationId and
// operations, and it must have both. A new kind needs its own branch here, since an unlisted one
// is refused.
Status check_kind(const AutomationConnectorManifest& m) {
  const bool bare = !m.destination_id && m.operations.empty();
  if (m.kind == "keyword-source") {
    if (m.manifest_version != 4 || m.protocol_version != 1) return invalid("unsupported manifest or protocol version");
    if (!bare) return invalid("keyword sources must not declare destinationId or operations");
  } else if (m.kind == "destination") {
    if (m.manifest_version != 3 || m.protocol_version != 2) return invalid("unsupported manifest or protocol version");
    if (!m.destination_id) return invalid("destinationId missing");
    QTRY(check_connector_identifier(*m.destination_id, "destination id"));
    if (m.operations.empty() || m.operations.size() > 4) return invalid("invalid operations list");
    std::set<std::string_view> seen;
    // With four known names and no repeats allowed, the order of the operations is free but each
    // can occur once at most.
    for (const std::string& op : m.operations) {
      const bool known = op == "upload" || op == "submit" || op == "inspect" || op == "prepare";
      if (!known || !seen.insert(op).second) return invalid("invalid operation: " + op);
    }
  } else if (m.kind == "metadata") {
    if (m.manifest_version != 2 || m.protocol_version != 1) return invalid("unsupported manifest or protocol version");
    if (!bare) return invalid("metadata connectors must not declare destinationId or operations");
  } else {
    return invalid("unsupported connector kind: " + m.kind);
  }
  return ok_status();
}

Status check_declared_files(const std::vector<AutomationConnectorFileDigest>& files) {
  if (files.empty() || files.size() > 512) return invalid("invalid file count");
  std::set<std::string> folded;
  for (const AutomationConnectorFileDigest& f : files) {
    // A path must already be in the form safe_package_path produces: "lib//a.mjs" would become
    // "lib/a.mjs" and is refused, so later code can use the declared spelling as it stands. The
    // folded set refuses "A.mjs" beside "a.mjs", which lets the folded path serve as a unique key
    // further on.
    const std::string normal = QTRY(safe_package_path(f.path));
    if (normal != f.path || f.path == kManifestFile || !folded.insert(ascii_lower(f.path)).second ||
        !is_sha256_hex(f.sha256))
      return invalid("invalid file declaration: " + f.path);
  }
  return ok_status();
}

Status check_entrypoint(const AutomationConnectorManifest& m) {
  const std::string normal = QTRY(safe_package_path(m.entrypoint));
  // The comparison is exact, case included: an entrypoint "Main.mjs" is not declared by a file
  // listed as "main.mjs".
  const bool declared = std::any_of(m.files.begin(), m.files.end(),
                                    [&](const AutomationConnectorFileDigest& f) { return f.path == m.entrypoint; });
  if (normal != m.entrypoint || !declared || m.entrypoint.size() < 4 || !m.entrypoint.ends_with(".mjs"))
    return invalid("entrypoint must be a declared .mjs file");
  return ok_status();
}

// The entry's content, which must be exactly as long as declared: reading through
// a bound of one byte past the declared size keeps a small declared size from
// inflating without limit.
Result<std::string> read_entry(const ZipReader& zip, std::uint64_t index, const ZipEntryInfo& info,
                               std::string_view path) {
  // The caller has already held info.size to kMaxEntryBytes, so adding one cannot overflow.
  auto bytes = zip.read(index, info.size + 1, info.size);
  if (!bytes) return fail_coded(err::connectorPackageRead, std::string(path) + ": " + bytes.error());
  // With a declared size of 10 the bound is 11, so an eleventh byte shows that the entry is too
  // long. A bound of 10 could not tell that entry from an exact one.
  if (bytes->size() != info.size)
    return fail_coded(err::connectorPackageRead,
                      std::string(path) + (bytes->size() > info.size ? ": content longer than its declared size"
                                                                      : ": content shorter than its declared size"));
  return std::move(*bytes);
}

// Folded path -> content of every file entry, checked against the limits.
Result<std::map<std::string, std::string>> read_entries(const ZipReader& zip) {
  // Folder entries count towards this limit as well, although they are skipped below.
  if (zip.entry_count() > kMaxArchiveEntries) return invalid("too many archive entries");
  std::map<std::string, std::string> contents;
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < zip.entry_count(); ++i) {
    auto info = zip.entry(i);
    if (!info) return invalid(info.error());
    if (info->method != kZipStored && info->method != kZipDeflate)
      return invalid("Compression method not supported");
    if (info->encrypted) return invalid("Encrypted entries are not supported");
    // Folders are made from the paths of the files in them, so a folder entry adds nothing and its
    // name is not checked. It comes after the method and encryption tests, which therefore apply
    // to folder entries too.
    if (is_directory_entry(info->name)) continue;
    if (is_symlink_mode(info->unix_mode)) return invalid("symbolic links are not allowed");
    const std::string path = QTRY(safe_package_path(info->name));
    std::string folded = ascii_lower(path);
    // The key is the normalised and folded path, so "lib//a.mjs" and "Lib/A.mjs" collide. On a
    // file system that ignores case one of them would otherwise land on the other.
    if (contents.count(folded)) return invalid("duplicate path: " + path);
    if (info->size > kMaxEntryBytes || (path == kManifestFile && info->size > kMaxManifestBytes))
      return invalid("oversized entry: " + path);
    // The declared sizes are added up before this entry is inflated. Because read_entry insists on
    // exactly the declared length, the limit also bounds the content held in `contents`.
    sum = saturating_add(sum, info->size);
    if (sum > kMaxUnpackedBytes) return invalid("uncompressed package is too large");
    contents.emplace(std::move(folded), QTRY(read_entry(zip, i, *info, path)));
  }
  return contents;
}

}  // namespace

// Returns the path with empty parts and inner "." parts dropped: "lib//./a.mjs" becomes
// "lib/a.mjs". A leading ".", a ".." anywhere, a leading slash, a backslash or a colon is refused
// rather than repaired. Callers that need the normal form itself compare the result with their
// input.
Result<std::string> safe_package_path(std::string_view path) {
  auto refuse = [&] { return invalid("unsafe path: " + std::string(path)); };
  if (path.empty() || path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos ||
      path.front() == '/')
    return refuse();
  std::string out;
  std::size_t start = 0;
  bool first = true;
  // When no slash is left, `slash` becomes the path's size and `start` moves one past it, which
  // ends the loop. For "a/b" the parts begin at 0 and 2, and then `start` is 4, beyond the size of
  // 3. A trailing slash yields one empty part, which is skipped.
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    if (part == "..") return refuse();
    if (part == ".") {
      if (first) return refuse();
      continue;
    }
    first = false;
    if (!out.empty()) out += '/';
    out += part;
  }
  if (out.empty()) return refuse();
  return out;
}

// Accepts 1 to 80 characters from a-z, 0-9 and "-", with no hyphen at either end. A connector id
// becomes a folder name under the connectors folder, and this alphabet has neither a slash nor a
// dot, so it stays a single path step. `label` only words the error.
Status check_connector_identifier(std::string_view value, std::string_view label) {
  const bool ok = !value.empty() && value.size() <= 80 && value.front() != '-' && value.back() != '-' &&
                  std::all_of(value.begin(), value.end(), is_identifier_char);
  if (!ok) return invalid("invalid " + std::string(label) + ": " + std::string(value));
  return ok_status();
}

Status check_package_semver(std::string_view value) {
  auto parsed = parse_semver(value);
  if (!parsed) return invalid(parsed.error());
  return ok_status();
}

// A version that does not parse, on either side, makes the answer false rather than an error.
bool is_app_compatible(std::string_view min_app_version, std::string_view app_version) {
  auto min = parse_semver(min_app_version);
  auto app = parse_semver(app_version);
  return min && app && semver_order_with_build(*app, *min) >= 0;
}

bool is_app_compatible(std::string_view min_app_version) { return is_app_compatible(min_app_version, kAppVersion); }

// If either version fails to parse, both are compared as plain text, where "10" sorts before "9".
// Numeric ordering therefore holds only between two valid versions.
std::strong_ordering compare_connector_versions(std::string_view a, std::string_view b) {
  auto va = parse_semver(a);
  auto vb = parse_semver(b);
  if (va && vb) return semver_order_with_build(*va, *vb);
  return a.compare(b) <=> 0;
}

// Upper-case digits are refused because digests are compared as text with lower-case output, so an
// upper-case declaration could never match.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Looks at the manifest alone; whether the declared files exist and match is settled by the
// caller. minAppVersion only has to parse here, so a package meant for a newer app still
// validates, and is_app_compatible decides separately whether it can be activated.
Status validate_connector_manifest(const AutomationConnectorManifest& m) {
  if (m.schema != "quillet-connector") return invalid("unsupported schema");
  QTRY(check_kind(m));
  QTRY(check_connector_identifier(m.id, "connector id"));
  QTRY(check_package_semver(m.version));
  if (!parse_semver(m.min_app_version)) return invalid("minAppVersion must be valid SemVer");
  // The limit counts the bytes of the untrimmed title, not its characters: 50 characters of three
  // bytes each make 150 and are refused.
  if (trim_unicode_whitespace(m.title).empty() || m.title.size() > 120) return invalid("invalid title");
  if (m.runtime != "node") return invalid("only the node runtime is supported");
  QTRY(check_capabilities(m.capabilities));
  QTRY(check_declared_files(m.files));
  return check_entrypoint(m);
}

Result<ValidatedConnectorPackage> validate_connector_package(const fs::path& package_path) {
  struct stat st {};
  if (::stat(package_path.c_str(), &st) != 0) return fail_coded(err::connectorPackageRead, io_error_to_string(errno));
  // The type is tested before the read, since opening a FIFO could block and st_size says nothing
  // useful about one. stat follows links, so a link to a regular file is accepted.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxPackageBytes)
    return invalid("archive size");
  std::string archive;
  if (int e = read_whole_file(package_path, archive)) return fail_coded(err::connectorPackageRead, io_error_to_string(e));
  // The file may have grown between the size test and the read.
  if (archive.size() > kMaxPackageBytes) return invalid("archive size");

  ValidatedConnectorPackage out;
  out.package_path = package_path;
  // The digest is taken from the same bytes that are parsed next, so it describes what is unpacked
  // even if the file on disk changes meanwhile.
  out.archive_sha256 = sha256_hex(archive);
  std::map<std::string, std::string> contents;
  {
    auto zip = ZipReader::open_memory(archive);
    if (!zip) return invalid(zip.error());
    contents = QTRY(read_entries(*zip));
  }
  auto manifest_entry = contents.find(std::string(kManifestFile));
  if (manifest_entry == contents.end()) return invalid("connector.json missing");
  auto manifest = parse_connector_manifest(manifest_entry->second);
  if (!manifest) return invalid(manifest.error());
  // The manifest cannot list itself, so it leaves the map before the remaining entries are
  // compared with the declared files.
  contents.erase(manifest_entry);
  QTRY(validate_connector_manifest(*manifest));
  // Orders the files by path, so out.files and the returned manifest do not depend on the order
  // the package's author used.
  std::stable_sort(manifest->files.begin(), manifest->files.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });

  std::set<std::string> declared;
  for (const auto& f : manifest->files) declared.insert(ascii_lower(f.path));
  // Equal counts together with every archive key being declared make the two sets equal. Counts
  // alone would let an undeclared file stand in for a missing one.
  if (contents.size() != declared.size() ||
      std::any_of(contents.begin(), contents.end(), [&](const auto& e) { return !declared.count(e.first); }))
    return invalid("archive entries do not match the manifest");

  for (const auto& f : manifest->files) {
    auto entry = contents.find(ascii_lower(f.path));
    if (entry == contents.end()) return invalid("missing file: " + f.path);
    const std::string computed = sha256_hex(entry->second);
    if (computed != f.sha256)
      return fail_coded(err::connectorIntegrity, f.path + ": expected " + f.sha256 + ", got " + computed);
    // The content is found by folded path but stored under the manifest's spelling: an archive
    // entry "Lib/A.mjs" declared as "lib/a.mjs" is installed as "lib/a.mjs".
    out.files.push_back({f.path, std::move(entry->second)});
    contents.erase(entry);
  }
  out.manifest = std::move(*manifest);
  return out;
}

namespace {

// How strictly a folder is held to its manifest.
enum class TreeRule {
  // An installed version: the declared files and the two records, and no link.
  installed,
  // A staged tree about to be placed as a version: besides, no folder that holds no
  // declared file, nothing but folders and regular files, and no set-ID bit.
  staged,
};

// The file `relative` (a safe package path) below the open folder `folder_fd`, every
// step opened without following a link; -1 with errno set otherwise.
int open_file_below(int folder_fd, const fs::path& relative) {
  const platform::UniqueFd parent = platform::open_folder_below_at(folder_fd, relative.parent_path());
  if (!parent) return -1;
  int fd;
  do {
    // O_NOFOLLOW makes the open fail when the last step is a link, and O_NONBLOCK keeps it from
    // waiting for a writer if a FIFO has the file's name. An open interrupted by a signal is tried
    // again. The caller owns the descriptor returned.
    fd = ::openat(parent.get(), relative.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Stops at the first file that cannot be read or does not match. Files in the folder that the list
// does not name go unnoticed here; file_set_fault looks for those.
std::optional<std::string> digest_fault(const std::vector<AutomationConnectorFileDigest>& files, int folder_fd) {
  for (const auto& f : files) {
    auto normal = safe_package_path(f.path);
    if (!normal) return "unsafe path: " + f.path;
    const platform::UniqueFd file(open_file_below(folder_fd, *normal));
    Sha256 hash;
    // `e` is the open's errno when there is no descriptor, otherwise the result of the read, with
    // 0 for success. The file is hashed block by block, so it is not held in memory whole.
    const int e = !file ? errno : read_open_file_blocks(file.get(), [&](const char* data, std::size_t size) {
      hash.update(data, size);
    });
    if (e) return f.path + ": " + io_error_to_string(e);
    const auto digest = hash.finish();
    if (!digest) return f.path + ": the digest could not be computed";
    if (const std::string computed = hex_lower(*digest); computed != f.sha256)
      return f.path + ": expected " + f.sha256 + ", got " + computed;
  }
  return std::nullopt;
}

// What a folder must hold, by ASCII-folded path below it.
struct ExpectedTree {
  std::map<std::string, std::string> files;  // the declared files and the two records, as spelt
  std::set<std::string> folders;             // the folders on the way to a declared file
};

// For "Lib/util/A.mjs" the file key is "lib/util/a.mjs" with the original spelling as its value,
// and the folders are "lib/util" and "lib". The two record names are entered as keys without
// folding, so they must be lower case themselves to match the folded lookups in tree_fault.
ExpectedTree expected_tree(const std::vector<AutomationConnectorFileDigest>& files) {
  ExpectedTree tree;
  tree.files = {{std::string(kManifestFile), std::string(kManifestFile)},
                {std::string(kInstallRecordFile), std::string(kInstallRecordFile)}};
  for (const auto& f : files) {
    const std::string key = ascii_lower(f.path);
    tree.files.emplace(key, f.path);
    for (fs::path folder = fs::path(key).parent_path(); !folder.empty(); folder = folder.parent_path())
      tree.folders.insert(folder.generic_string());
  }
  return tree;
}

// The first entry below the open folder `dir_fd` (at `relative` below the checked
// folder `shown`) that `rule` does not allow; the files met go to `found`.
std::optional<std::string> tree_fault(int dir_fd, const fs::path& shown, const fs::path& relative,
                                      const ExpectedTree& expected, TreeRule rule, std::set<std::string>& found) {
  std::vector<platform::FolderEntry> entries;
  if (const int e = platform::list_folder_at(dir_fd, entries)) return path_error_text(shown / relative, e);
  for (const platform::FolderEntry& entry : entries) {
    const fs::path at = relative / entry.name;
    struct stat st {};
    // The type comes from this call and not from the listing. It does not follow links, so a link
    // is seen as itself and refused under both rules.
    if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return path_error_text(shown / at, errno);
    if (S_ISLNK(st.st_mode)) return "symbolic link: " + path_to_text(at);
    const std::string key = ascii_lower(at.generic_string());
    if (S_ISDIR(st.st_mode)) {
      // An installed version may hold an extra folder as long as it is empty of files: the walk
      // still enters it, and an undeclared file inside is reported below.
      if (rule == TreeRule::staged && !expected.folders.contains(key)) return "unexpected folder: " + path_to_text(at);
      const platform::UniqueFd folder = platform::open_folder_at(dir_fd, entry.name);
      if (!folder) return path_error_text(shown / at, errno);
      if (std::optional<std::string> fault = tree_fault(folder.get(), shown, at, expected, rule, found)) return fault;
      continue;
    }
    if (!expected.files.contains(key)) return "unexpected file: " + path_to_text(at);
    if (rule == TreeRule::staged) {
      if (!S_ISREG(st.st_mode)) return "not a regular file: " + path_to_text(at);
      if (st.st_mode & (S_ISUID | S_ISGID)) return "set-ID bit: " + path_to_text(at);
    }
    // Keys are full folded paths below the checked folder, so the one set can be shared by the
    // whole recursion.
    found.insert(key);
  }
  return std::nullopt;
}

// The first reason why the open folder `folder_fd` (at `shown`) does not hold the
// file set of `files` under `rule`.
std::optional<std::string> file_set_fault(int folder_fd, const fs::path& shown,
                                          const std::vector<AutomationConnectorFileDigest>& files, TreeRule rule) {
  const ExpectedTree expected = expected_tree(files);
  std::set<std::string> found;
  if (std::optional<std::string> fault = tree_fault(folder_fd, shown, {}, expected, rule, found)) return fault;
  // The walk has ruled out undeclared files, and this loop catches the opposite case. The two
  // records are expected as well, so an install must write them into the staging folder before it
  // has the tree checked.
  for (const auto& [key, path] : expected.files)
    if (!found.contains(key)) return "missing file: " + path;
  return std::nullopt;
}

// The folder at `folder` itself (not what a link there names), opened to be
// checked; invalid, with the reason in `fault`, when it cannot be.
platform::UniqueFd open_checked_folder(const fs::path& folder, std::string& fault) {
  struct stat top {};
  // lstat sees a link as a link, so a version folder replaced by one is reported as not a folder.
  if (::lstat(folder.c_str(), &top) != 0) {
    fault = path_error_text(folder, errno);
    return {};
  }
  if (!S_ISDIR(top.st_mode)) {
    fault = path_to_text(folder) + ": not a folder";
    return {};
  }
  platform::UniqueFd fd = platform::open_folder_at(AT_FDCWD, folder.native());
  if (!fd) fault = path_error_text(folder, errno);
  return fd;
}

}  // namespace

// Checks content only, so extra files do not matter, and an empty list passes as soon as the
// folder opens.
bool verify_connector_file_digests(const std::vector<AutomationConnectorFileDigest>& files, const fs::path& folder) {
  const platform::UniqueFd fd = platform::open_folder(folder);
  return fd && !digest_fault(files, fd.get());
}

// Compares names only and reads no file content, so a file altered in place still passes.
bool version_folder_matches_manifest(const fs::path& folder, const std::vector<AutomationConnectorFileDigest>& files) {
  std::string fault;
  const platform::UniqueFd fd = open_checked_folder(folder, fault);
  return fd && !file_set_fault(fd.get(), folder, files, TreeRule::installed);
}

// The names are compared first because that needs no file content. Both checks use the one
// descriptor, so they look at the same folder even if another is put at its path in between.
std::optional<std::string> version_folder_fault(const fs::path& folder,
                                                const std::vector<AutomationConnectorFileDigest>& files) {
  std::string fault;
  const platform::UniqueFd fd = open_checked_folder(folder, fault);
  if (!fd) return fault;
  if (std::optional<std::string> set_fault = file_set_fault(fd.get(), folder, files, TreeRule::installed))
    return set_fault;
  return digest_fault(files, fd.get());
}

// The folder is reached through the caller's descriptor, and `shown` only serves the messages.
// What is checked is thus the folder the install filled, whatever now stands at that path.
std::optional<std::string> staged_folder_fault(int folder_fd, const fs::path& shown,
                                               const std::vector<AutomationConnectorFileDigest>& files) {
  if (std::optional<std::string> fault = file_set_fault(folder_fd, shown, files, TreeRule::staged)) return fault;
  return digest_fault(files, folder_fd);
}

// The parse error is dropped: a caller learns that the record is unreadable, but not why.
std::optional<InstallRecord> read_install_record(std::string_view text) {
  auto record = parse_install_record(text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace quillet::connectors
