#include "lib/path_keys.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "lib/text.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

// Where the last component of a path stands, read the way the platform's path
// parsing reads it: repeated and trailing separators and "." components inside
// the path do not count as components.
struct LastComponent {
  std::string_view parent;  // text before the last component, or empty
  std::string_view name;    // the last component; empty when there is none
  size_t name_start = 0;
  bool present = false;
};

struct Span {
  size_t begin, end;
};

// The last component that ends at or before `limit`, walking back over empty parts
// and "." components; the root ("/" as span 0..1) when only that is left.
bool component_before(std::string_view p, size_t limit, bool rooted, Span& out) {
  size_t j = limit;
  while (j > 0) {
    size_t slash = p.rfind('/', j - 1);
    size_t i = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view part = p.substr(i, j - i);
    // A leading "." of a relative path is a component; any other "." is not.
    if (!part.empty() && (part != "." || i == 0)) {
      out = {i, j};
      return true;
    }
    if (slash == std::string_view::npos) break;
    j = slash;
  }
  if (!rooted) return false;
  out = {0, 1};
  return true;
}

// Works on views only: it runs once per asset in bulk checks, so it allocates nothing.
LastComponent split_last_component(std::string_view p) {
  bool rooted = !p.empty() && p.front() == '/';
  LastComponent out;
  Span last;
  if (!component_before(p, p.size(), rooted, last)) return out;
  std::string_view name = p.substr(last.begin, last.end - last.begin);
  if ((rooted && last.begin == 0) || name == ".") return out;  // only a root, or "."
  out.present = true;
  out.name = name;
  out.name_start = last.begin;
  Span previous;
  if (last.begin > 0 && component_before(p, last.begin - 1, rooted, previous))
    out.parent = p.substr(0, previous.end);
  return out;
}

// Stem and extension of one file name, split at its last dot. A name whose only
// dot is its first character, and "..", have no extension.
std::pair<std::string_view, std::optional<std::string_view>> split_at_last_dot(
    std::string_view name) {
  if (name == "..") return {name, std::nullopt};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

std::string path_key(const fs::path& path) { return utf8_lossy(path.native()); }

std::string folder_key(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return utf8_lossy(folder);
}

std::string basename_key_of_str(std::string_view path) {
  LastComponent last = split_last_component(path);
  std::string_view stem;
  if (last.present) {
    stem = split_at_last_dot(last.name).first;
    if (!is_valid_utf8(stem)) stem = {};
  }
  std::string joined(last.parent);
  bool bare = joined.empty() || joined.back() == '/';
  if (!bare) joined.push_back('/');
  joined.append(stem);
  if (is_valid_utf8(joined)) return joined;
  return utf8_lossy(joined);
}

std::string basename_key_of_path(const fs::path& path) { return basename_key_of_str(path.native()); }

std::optional<std::string_view> file_name_of_str(std::string_view path) {
  LastComponent last = split_last_component(path);
  if (!last.present || last.name == "..") return std::nullopt;
  return last.name;
}

std::string lower_extension(const fs::path& path) { return lower_extension_of_str(path.native()); }

std::string lower_extension_of_str(std::string_view path) {
  LastComponent last = split_last_component(path);
  if (!last.present) return {};
  auto ext = split_at_last_dot(last.name).second;
  if (!ext || !is_valid_utf8(*ext)) return {};
  return ascii_lower(*ext);
}

std::optional<std::string> stem_sibling_path(std::string_view path, std::string_view extension) {
  LastComponent last = split_last_component(path);
  if (!last.present) return std::nullopt;
  std::string sibling(path.substr(0, last.name_start));
  sibling.append(split_at_last_dot(last.name).first).append(".").append(extension);
  return sibling;
}

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  // Plain ASCII maps the same under the full Unicode rules; skip the UTF-16 round trip.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lower(text);
  // ICU works in UTF-16; ill-formed input bytes become U+FFFD on the way in.
  UErrorCode status = U_ZERO_ERROR;
  int32_t u16_len = 0;
  const auto in_len = static_cast<int32_t>(text.size());
  u_strFromUTF8WithSub(nullptr, 0, &u16_len, text.data(), in_len, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return utf8_lossy(text);
  std::u16string wide(static_cast<size_t>(u16_len), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), u16_len, nullptr, text.data(), in_len, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return utf8_lossy(text);

  // The root locale: the default full mapping, final sigma included, and no
  // language's special rules.
  std::u16string lower(wide.size() + wide.size() / 2 + 4, u'\0');
  for (;;) {
    status = U_ZERO_ERROR;
    int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), u16_len, "",
                             &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return utf8_lossy(text);
    lower.resize(static_cast<size_t>(n));
    break;
  }

  std::string out(lower.size() * 3, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(),
              static_cast<int32_t>(lower.size()), &status);
  if (U_FAILURE(status)) return utf8_lossy(text);
  out.resize(static_cast<size_t>(out_len));
  return out;
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  const fs::path a = inner.lexically_normal();
  const fs::path b = outer.lexically_normal();
  if (a.has_root_directory() != b.has_root_directory()) return false;
  // After normalising, an empty component can only be a trailing separator and "."
  // only the whole path: neither names a folder.
  auto nothing = [](const fs::path& part) { return part.empty() || part.native() == "."; };
  auto i = a.begin();
  auto skip = [&] {
    while (i != a.end() && nothing(*i)) ++i;
  };
  for (const fs::path& part : b) {
    if (nothing(part)) continue;
    skip();
    if (i == a.end() || i->native() != part.native()) return false;
    ++i;
  }
  skip();
  return i == a.end() || i->native() != "..";
}

std::optional<std::string> containing_root(std::string_view path,
                                           const std::vector<std::string>& roots) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) return std::nullopt;
  std::optional<size_t> best;
  size_t best_len = 0;
  for (size_t i = 0; i < roots.size(); ++i) {
    fs::path root = fs::canonical(fs::path(roots[i]), ec);
    if (ec) continue;
    if (!path_within(canonical, root)) continue;
    size_t len = root.native().size();
    if (!best || len >= best_len) {
      best = i;
      best_len = len;
    }
  }
  if (!best) return std::nullopt;
  return roots[*best];
}

bool contains_folder_key(const std::vector<std::string>& folders, std::string_view folder) {
  std::string key = folder_key(folder);
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& f) { return folder_key(f) == key; });
}

}  // namespace quillet
