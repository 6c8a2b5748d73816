#pragma once
// Path, folder and basename keys, and the path helpers built on them.
//
// Linux file names are case-sensitive and "/" is the only separator, so keys keep
// letter case and treat "\" as an ordinary character: lower-casing would merge
// distinct files. Extension checks stay ASCII-case-insensitive (IMG.JPG is a jpg).
// Every component that compares paths by key goes through these functions, so
// the same key comes out everywhere.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The text form of the path, ill-formed UTF-8 shown as U+FFFD.
std::string path_key(const std::filesystem::path& path);
// The path key of a folder with every trailing "/" removed; a text made only of
// separators gives the empty key.
std::string folder_key(std::string_view folder);
// Path key of the parent folder joined with the file's stem (name without its
// last extension): /photos/IMG_001.jpg and /photos/IMG_001.eps share /photos/IMG_001.
std::string basename_key_of_path(const std::filesystem::path& path);
std::string basename_key_of_str(std::string_view path);

// The last component's text after its last dot, A-Z folded to a-z. Empty when the
// name has no dot, its only dot is the first character (.hidden), it is "..",
// there is no last component, or that part is not valid UTF-8.
std::string lower_extension(const std::filesystem::path& path);
std::string lower_extension_of_str(std::string_view path);
// The last component's bytes as given, read like the extension above; none for a
// root, ".", "..", or an empty path.
std::optional<std::string_view> file_name_of_str(std::string_view path);
// The file beside `path` with the same stem and the extension `extension`: the text
// of `path` up to its last component, that component's stem, "." and `extension`
// (/p/IMG.jpg and "quillet" give /p/IMG.quillet). None when the path has no last
// component.
std::optional<std::string> stem_sibling_path(std::string_view path, std::string_view extension);

// The Unicode default full lower-case mapping (language-independent, final sigma
// included); ill-formed bytes become U+FFFD. Orders names and paths for display and
// folds keyword and text match keys; path keys never go through it.
std::string unicode_lower(std::string_view text);

// Whether `inner` is `outer` or lies below it, judged on the text alone (links are
// not followed; callers that need the file system's answer resolve both first).
// Both are lexically normalised, so "." components and "a//b" runs of separators
// count for nothing and "x/.." cancels out; a trailing "/" is ignored on either
// side. Then `outer`'s components must begin `inner`'s, whole component by whole
// component (/a/bc is not inside /a/b), and what remains must not climb out with
// ".." (../../x is not inside ..). An absolute path is never inside a relative one
// nor the other way round; the empty path is the current folder, like ".".
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The root of `roots` that contains `path` (path_within, after resolving both
// through the file system); the deepest wins, the later one on a tie. The root
// text is returned as given. None when the path cannot be resolved.
std::optional<std::string> containing_root(std::string_view path,
                                           const std::vector<std::string>& roots);

bool contains_folder_key(const std::vector<std::string>& folders, std::string_view folder);

}  // namespace quillet
