/*
 * Builds test archives in two stages: C++ values describe the entries, then a throwaway Python
 * script turns that description into ZIP files on disk. The manifest helpers hash the contents
 * they are given, so manifest and entries agree unless a test alters one of them in between.
 * package_archive only collects an archive for a later batch, while write_package and
 * write_bulky_package write theirs at once. Both routes end in write_zips, which passes everything
 * through a line-based spec file and throws if the script fails.
 */
#pragma once
// Connector packages for tests, written by Python's zipfile so that the archives
// come from an independent ZIP writer: symbolic-link modes, repeated names, other
// compression methods and headers patched to lie about sizes or CRCs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/sha256.h"
#include "models/automation/connectors.h"
#include "support/temp_dir.h"

namespace quillet::connectors::test {

using quillet::test::read_text;
using quillet::test::TempDir;
using quillet::test::write_text;

struct ZipEntry {
  ZipEntry(std::string name_, std::string data_, std::optional<std::uint32_t> unix_mode_ = std::nullopt,
           int method_ = 8)
      : name(std::move(name_)), data(std::move(data_)), unix_mode(unix_mode_), method(method_) {}
  // Only the length goes into the spec, so a large entry stays cheap: 1048576 zero bytes travel as
  // "Z1048576" instead of two million hex digits.
  static ZipEntry zero_filled(std::string name, std::size_t size) {
    ZipEntry e(std::move(name), "");
    e.zeros = size;
    return e;
  }

  std::string name;
  std::string data;  // or, with zeros set, that many zero bytes
  // The script shifts this left by 16 bits, into the half of the attributes where Unix modes live:
  // 0120777 (0xA1FF), a symbolic link, becomes 0xA1FF0000.
  std::optional<std::uint32_t> unix_mode;  // recorded in the external attributes
  int method = 8;                          // 0 stored, 8 deflate, 12 bzip2
  // Once set, even to 0, this wins over `data`, which is then ignored.
  std::optional<std::size_t> zeros;
};

struct ZipOptions {
  static ZipOptions filler(int entries) {
    ZipOptions o;
    o.filler_entries = entries;
    return o;
  }
  // Passing nullopt leaves that header field as zipfile wrote it, so size and CRC can be falsified
  // separately. `name` must belong to an entry of the archive, and where a name is repeated only
  // its first entry in the central directory is patched.
  static ZipOptions patched(std::string name, std::optional<std::uint32_t> size, std::optional<std::uint32_t> crc) {
    ZipOptions o;
    o.patch_name = std::move(name);
    o.declared_size = size;
    o.crc = crc;
    return o;
  }

  // Numbered from 0 and appended after the listed entries, each holding the single byte "x". No
  // manifest mentions them unless the test adds them.
  int filler_entries = 0;  // extra small entries "fill/N.txt"
  // Patches the named entry's headers after writing.
  std::string patch_name;
  // Replaces the uncompressed size only; the compressed size and the data stay as written, so the
  // header disagrees with what unpacks. Ignored while patch_name is empty.
  std::optional<std::uint32_t> declared_size;
  std::optional<std::uint32_t> crc;
};

// Hex keeps spaces and line breaks out of the spec, whose fields are split at spaces and whose
// records are split at line ends: "a b" becomes "612062".
inline std::string hex_of(const std::string& bytes) {
  return hex_lower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

struct ZipArchive {
  std::filesystem::path path;
  std::vector<ZipEntry> entries;
  ZipOptions options = {};
};

// Writes every archive with one Python run (its start-up dominates small archives).
inline void write_zips(const std::vector<ZipArchive>& archives) {
  // An empty list has no front() to name the work files after, and the script's closing write
  // needs at least one header.
  if (archives.empty()) return;
  std::string spec;
  for (const ZipArchive& a : archives) {
    const ZipOptions& o = a.options;
    // One header line per archive, with "-" for an unset field: /tmp/a.zip without options gives
    // "@ 2f746d702f612e7a6970 0 - - -". "@" is no hex digit, so an entry line cannot be taken for
    // a header.
    spec += "@ " + hex_of(a.path.string()) + " " + std::to_string(o.filler_entries) + " " +
            (o.patch_name.empty() ? "-" : hex_of(o.patch_name)) + " " +
            (o.declared_size ? std::to_string(*o.declared_size) : "-") + " " + (o.crc ? std::to_string(*o.crc) : "-") +
            "\n";
    // Entries belong to the header above them and keep their order, repeated names included.
    // ZipEntry("a", "hi") becomes "61 6869 - 8"; empty data leaves two adjacent spaces, which
    // split(' ') reads as an empty field.
    for (const ZipEntry& e : a.entries)
      spec += hex_of(e.name) + " " + (e.zeros ? "Z" + std::to_string(*e.zeros) : hex_of(e.data)) + " " +
              (e.unix_mode ? std::to_string(*e.unix_mode) : "-") + " " + std::to_string(e.method) + "\n";
  }
  // Named after the first archive, so calls running at once for different archives do not
  // overwrite each other's work files.
  const std::filesystem::path spec_file = archives.front().path.string() + ".spec";
  const std::filesystem::path script = archives.front().path.string() + ".py";
  write_text(spec_file, spec);
  // A ZIP records size and CRC twice, so patch changes both copies: it finds the central directory
  // record by its signature and name, then follows the offset stored there to the local header.
  // Changing one copy alone would test a different kind of damage. Listed entries carry a fixed
  // timestamp, so their headers do not depend on when the test runs.
  write_text(script,
             "import sys, zipfile, struct\n"
             "def patch(out, name, size, crc):\n"
             "    b = bytearray(open(out, 'rb').read())\n"
             "    c = 0\n"
             "    while True:\n"
             "        c = b.find(b'PK\\x01\\x02', c)\n"
             "        n = struct.unpack_from('<H', b, c + 28)[0]\n"
             "        if bytes(b[c + 46:c + 46 + n]) == name: break\n"
             "        c += 4\n"
             "    local = struct.unpack_from('<I', b, c + 42)[0]\n"
             "    if size != '-':\n"
             "        struct.pack_into('<I', b, c + 24, int(size))\n"
             "        struct.pack_into('<I', b, local + 22, int(size))\n"
             "    if crc != '-':\n"
             "        struct.pack_into('<I', b, c + 16, int(crc))\n"
             "        struct.pack_into('<I', b, local + 14, int(crc))\n"
             "    open(out, 'wb').write(b)\n"
             "def write(head, entries):\n"
             "    out, filler, name, size, crc = head\n"
             "    out = bytes.fromhex(out).decode()\n"
             "    with zipfile.ZipFile(out, 'w') as z:\n"
             "        for line in entries:\n"
             "            ename, data, mode, method = line.split(' ')\n"
             "            info = zipfile.ZipInfo(bytes.fromhex(ename).decode('utf-8'), (2024, 1, 2, 3, 4, 6))\n"
             "            info.compress_type = int(method)\n"
             "            info.create_system = 3\n"
             "            if mode != '-': info.external_attr = int(mode) << 16\n"
             "            z.writestr(info, bytes(int(data[1:])) if data[:1] == 'Z' else bytes.fromhex(data))\n"
             "        for i in range(int(filler)):\n"
             "            z.writestr('fill/%d.txt' % i, b'x')\n"
             "    if name != '-': patch(out, bytes.fromhex(name), size, crc)\n"
             "head, entries = None, []\n"
             "for line in open(sys.argv[1]).read().splitlines():\n"
             "    if line.startswith('@ '):\n"
             "        if head: write(head, entries)\n"
             "        head, entries = line[2:].split(' '), []\n"
             "    else:\n"
             "        entries.append(line)\n"
             "write(head, entries)\n");
  const std::string command = "python3 '" + script.string() + "' '" + spec_file.string() + "'";
  // On failure the spec and script stay beside the archive, so the command in the message can be
  // run again by hand.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("zip writer failed: " + command);
  std::filesystem::remove(spec_file);
  std::filesystem::remove(script);
}

inline void write_zip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries,
                      const ZipOptions& options = {}) {
  write_zips({{zip, entries, options}});
}

// A valid metadata connector manifest declaring `files` (path -> content).
inline AutomationConnectorManifest metadata_manifest(const std::string& id, const std::string& version,
                                                     const std::map<std::string, std::string>& files,
                                                     const std::string& entrypoint = "main.mjs") {
  AutomationConnectorManifest m;
  m.schema = "quillet-connector";
  m.manifest_version = 2;
  m.kind = "metadata";
  m.id = id;
  m.title = "Connector " + id;
  m.version = version;
  m.min_app_version = "0.1.0";
  m.protocol_version = 1;
  m.runtime = "node";
  m.entrypoint = entrypoint;
  // A std::map iterates in key order, so the list is sorted by path: "lib/util.mjs" comes before
  // "main.mjs" however the caller wrote them.
  for (const auto& [path, content] : files) m.files.push_back({path, sha256_hex(content)});
  return m;
}

// The static map lives until the program ends, so the reference stays valid wherever it serves as
// a default argument.
inline const std::map<std::string, std::string>& default_files() {
  static const std::map<std::string, std::string> files{{"main.mjs", "export default async () => 1;\n"},
                                                        {"lib/util.mjs", "export const x = 2;\n"}};
  return files;
}

// connector.json (as `manifest_text`, else the manifest serialised) and `files`.
inline std::vector<ZipEntry> package_entries(const AutomationConnectorManifest& manifest,
                                             const std::map<std::string, std::string>& files) {
  // connector.json stays at index 0, where tests replace its text. The manifest is serialised
  // here, so later changes to it do not reach the entries.
  std::vector<ZipEntry> entries{ZipEntry("connector.json", serialize_connector_manifest(manifest))};
  for (const auto& [path, content] : files) entries.emplace_back(path, content);
  return entries;
}

inline ZipArchive package_archive(const std::filesystem::path& zip, const std::string& id, const std::string& version,
                                  const std::map<std::string, std::string>& files = default_files(),
                                  const std::string& min_app_version = "0.1.0") {
  AutomationConnectorManifest m = metadata_manifest(id, version, files);
  // Has to be set before package_entries turns the manifest into text. A high value such as
  // "99.0.0" yields a well-formed package that the app reports as incompatible.
  m.min_app_version = min_app_version;
  return {zip, package_entries(m, files)};
}

// A valid metadata package at `zip`.
inline void write_package(const std::filesystem::path& zip, const std::string& id, const std::string& version,
                          const std::map<std::string, std::string>& files = default_files(),
                          const std::string& min_app_version = "0.1.0") {
  AutomationConnectorManifest m = metadata_manifest(id, version, files);
  m.min_app_version = min_app_version;
  write_zip(zip, package_entries(m, files));
}

// A valid metadata package "bulky" (1.0.0 unless `version` says) at `zip` whose
// `count` zero-filled files "data/000.bin", ... of `bytes` each take an install a
// while to write.
inline void write_bulky_package(const std::filesystem::path& zip, int count, std::size_t bytes,
                                const std::string& version = "1.0.0") {
  const std::map<std::string, std::string> module{{"main.mjs", "export async function run() {}\n"}};
  AutomationConnectorManifest manifest = metadata_manifest("bulky", version, module);
  // All the bulk files have the same content, so one digest serves every manifest line.
  const std::string digest = sha256_hex(std::string(bytes, '\0'));
  auto name_of = [](int i) {
    char name[32];
    // Pads to three digits, so 7 gives "data/007.bin"; 1000 simply grows to "data/1000.bin" and
    // still fits the buffer.
    std::snprintf(name, sizeof name, "data/%03d.bin", i);
    return std::string(name);
  };
  // Must come before package_entries, or the serialised manifest would lack these files. They
  // follow main.mjs, so this list is not sorted by path.
  for (int i = 0; i < count; ++i) manifest.files.push_back({name_of(i), digest});
  std::vector<ZipEntry> entries = package_entries(manifest, module);
  // Added apart from `module`, so the zero bytes are never held as entry strings. Deflate shrinks
  // them to little, yet 50 files of 1 MiB still unpack to 50 MiB.
  for (int i = 0; i < count; ++i) entries.push_back(ZipEntry::zero_filled(name_of(i), bytes));
  write_zip(zip, entries);
}

}  // namespace quillet::connectors::test
