/*
 * Checks a connector package from the outside in: the ZIP archive, the manifest it carries, the
 * path, identifier and version rules they rest on, and the folder that an installed version
 * occupies on disk. Several tests are tables whose rows alter a known good manifest, archive or
 * folder and state the error text expected, so the wording and the order of the checks are part of
 * the contract. Error texts read code|detail; a row that says "prefix" fixes just the code. Tests
 * that touch the disk work in their own TempDir, so no files pass from one test to another.
 */
#include "connectors/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connectors/package_fixture.h"
#include "lib/sha256.h"
#include "platform/folder_walk.h"
#include "support/result_text.h"

namespace quillet::connectors {
namespace {

namespace fs = std::filesystem;
using namespace test;
using quillet::test::error_of;

// Filled during start-up, before the first test runs. at() throws when the fixture has no
// main.mjs, so that name must stay among the default files.
const std::string kMain = default_files().at("main.mjs");

TEST(ConnectorPackage, ValidPackageHoldsSortedFilesAndTheArchiveDigest) {
  TempDir dir;
  const fs::path zip = dir / "c.zip";
  std::map<std::string, std::string> files = default_files();
  files["b.mjs"] = "b";
  AutomationConnectorManifest m = metadata_manifest("demo", "1.2.3", files);
  m.files = {m.files[2], m.files[0], m.files[1]};  // b.mjs, lib/util.mjs, main.mjs -> reordered
  // The entries are built after the reordering, so the connector.json inside the archive lists
  // main.mjs, b.mjs, lib/util.mjs. The sorted result checked below is therefore the work of the
  // validator and not of the input.
  std::vector<ZipEntry> entries = package_entries(m, files);
  entries.emplace_back("lib/", "", std::nullopt, 0);  // directory entries need no declaration
  // The mode is octal: 040000 marks a folder and 0755 is its permissions. This folder lies on no
  // declared file's path and is still accepted, and neither folder entry adds to the three files
  // counted below.
  entries.emplace_back("empty/", "", 040755, 0);
  write_zip(zip, entries);

  auto package = validate_connector_package(zip);
  ASSERT_TRUE(package) << package.error();
  // The digest covers the bytes of the ZIP file as it lies on disk, not the unpacked content, so
  // packing the same files in another way may give a different value.
  EXPECT_EQ(package->archive_sha256, sha256_hex(read_text(zip)));
  EXPECT_EQ(package->package_path, zip);
  ASSERT_EQ(package->files.size(), 3u);
  EXPECT_EQ(package->files[0].path, "b.mjs");
  EXPECT_EQ(package->files[1].path, "lib/util.mjs");
  EXPECT_EQ(package->files[2].path, "main.mjs");
  EXPECT_EQ(package->files[2].bytes, kMain);
  // The manifest's own list comes back sorted as well, so here index 0 means b.mjs both in files
  // and in manifest.files.
  EXPECT_EQ(package->manifest.files[0].path, "b.mjs");
  EXPECT_EQ(package->manifest.kind, "metadata");
}

// Each row builds a package from the default one; the first failing check names it.
TEST(ConnectorPackage, RefusalsNameTheFirstFailingCheck) {
  // With the two default files an unaltered package has three entries: connector.json,
  // lib/util.mjs and main.mjs. The count rows in the table rest on that number.
  const std::map<std::string, std::string> files = default_files();
  const AutomationConnectorManifest m = metadata_manifest("demo", "1.0.0", files);
  const std::string main_digest = sha256_hex(kMain);
  // Builds a fresh vector on each call, so a row can append or replace entries without changing
  // what the other rows start from.
  auto base = [&] { return package_entries(m, files); };
  auto with = [&](ZipEntry extra) {
    auto e = base();
    e.push_back(std::move(extra));
    return e;
  };
  // Relies on package_entries putting connector.json first. The two file entries keep their right
  // content, so a refusal can come only from the new manifest text.
  auto manifest_text = [&](const std::string& text) {
    auto e = base();
    e[0].data = text;
    return e;
  };
  // Packed together with the unchanged manifest m, this gives an archive whose set of names is
  // right but whose main.mjs does not have the declared digest. That gets past the comparison of
  // names and reaches the integrity check, which has an error code of its own.
  std::map<std::string, std::string> wrong = files;
  wrong["main.mjs"] = "tampered";
  std::string big_manifest = serialize_connector_manifest(m);
  // Position 1 is just behind the opening brace, so the text stays valid JSON with one more key.
  // The padding alone is 262144 bytes (256 KiB), and the rest of the manifest takes the entry
  // beyond that.
  big_manifest.insert(1, "\"padding\": \"" + std::string(262144, 'p') + "\",");

  std::vector<ZipEntry> five_big = base();
  // 60 MiB is below the 64 MiB that a single entry may have, so none of these fails by itself.
  // Together they declare 5 x 60 = 300 MiB and break the 256 MiB total, which four of them (240
  // MiB) would not do.
  for (int i = 0; i < 5; ++i) five_big.push_back(ZipEntry::zero_filled("z" + std::to_string(i), std::size_t{60} << 20));
  struct Row {
    const char* name;
    std::vector<ZipEntry> entries;
    ZipOptions options;
    std::string error;  // empty: valid
  };
  // The first two rows fix the entry limit from both sides: 3 + 541 = 544 gets as far as the
  // manifest comparison, and 3 + 542 = 545 is refused for the count. The big.bin row declares 64
  // MiB plus one byte. In the link row, 0120777 is the Unix mode of a symbolic link, which is
  // refused although its target main.mjs is a declared file. Several rows break more than one
  // rule, for instance link.mjs is undeclared too, so their texts also show which check comes
  // first.
  const std::vector<Row> rows = {
      {"544 entries pass the count", base(), ZipOptions::filler(541),
       "quillet:connectorPackageInvalid|archive entries do not match the manifest"},
      {"545 entries", base(), ZipOptions::filler(542), "quillet:connectorPackageInvalid|too many archive entries"},
      {"case-folded duplicate", {ZipEntry("connector.json", "{}"), ZipEntry("Lib/A.mjs", "a"), ZipEntry("lib/a.mjs", "a")}, {},
       "quillet:connectorPackageInvalid|duplicate path: lib/a.mjs"},
      {"symbolic link", with(ZipEntry("link.mjs", "main.mjs", 0120777)), {},
       "quillet:connectorPackageInvalid|symbolic links are not allowed"},
      {"wrong digest", package_entries(m, wrong), {},
       "quillet:connectorIntegrity|main.mjs: expected " + main_digest + ", got " + sha256_hex("tampered")},
      {"parent component", with(ZipEntry("../evil.mjs", "x")), {}, "quillet:connectorPackageInvalid|unsafe path: ../evil.mjs"},
      {"backslash", with(ZipEntry("a\\b.mjs", "x")), {}, "quillet:connectorPackageInvalid|unsafe path: a\\b.mjs"},
      {"bzip2 entry", with(ZipEntry("x.mjs", "x", std::nullopt, 12)), {},
       "quillet:connectorPackageInvalid|Compression method not supported"},
      {"no manifest", {ZipEntry("main.mjs", kMain)}, {}, "quillet:connectorPackageInvalid|connector.json missing"},
      {"undeclared file", with(ZipEntry("extra.mjs", "x")), {},
       "quillet:connectorPackageInvalid|archive entries do not match the manifest"},
      {"declared file absent", {base()[0], base()[1]}, {},
       "quillet:connectorPackageInvalid|archive entries do not match the manifest"},
      {"oversized connector.json", manifest_text(big_manifest), {},
       "quillet:connectorPackageInvalid|oversized entry: connector.json"},
      {"oversized entry", with(ZipEntry::zero_filled("big.bin", 67108865)), {},
       "quillet:connectorPackageInvalid|oversized entry: big.bin"},
      {"declared sizes over 256 MiB", five_big, {},
       "quillet:connectorPackageInvalid|uncompressed package is too large"},
      {"trailing text after the manifest", manifest_text(serialize_connector_manifest(m) + " x"), {}, "prefix"},
      {"key written twice", manifest_text("{\"schema\":\"a\",\"schema\":\"b\"}"), {}, "prefix"},
      {"manifest rule", manifest_text(serialize_connector_manifest([&] {
         // m is const and shared by the other rows, so the rule is broken in a copy. The copy is
         // written out as JSON, which makes the refusal come through the archive and not from a
         // direct call of validate_connector_manifest.
         auto bad = m;
         bad.runtime = "deno";
         return bad;
       }())),
       {},
       "quillet:connectorPackageInvalid|only the node runtime is supported"},
  };
  TempDir dir;
  // Runs parallel to rows: archives[i] is the file made from rows[i], and the checking loop
  // depends on both keeping the same order and length.
  std::vector<ZipArchive> archives;
  // The file name uses the size before the push, so the archives are p0.zip, p1.zip and so on.
  // Unlike the row names, these contain no spaces.
  for (const Row& row : rows)
    archives.push_back({dir / ("p" + std::to_string(archives.size()) + ".zip"), row.entries, row.options});
  write_zips(archives);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const fs::path zip = archives[i].path;
    auto package = validate_connector_package(zip);
    // The text behind the code comes from the JSON reader for these rows, so only the part that
    // callers can match on is compared.
    if (row.error == "prefix") {
      EXPECT_TRUE(error_of(package).starts_with("quillet:connectorPackageInvalid|")) << row.name << ": "
                                                                                      << error_of(package);
    } else {
      EXPECT_EQ(error_of(package), row.error) << row.name;
    }
    // The archive has served its purpose once its row is checked, so the space it takes is given
    // back before the next row and not only at the end of the test.
    fs::remove(zip);
  }
}

// A root manifest spelt in other letter case is still the manifest and is held only
// to the per-entry limit.
TEST(ConnectorPackage, ManifestInOtherLetterCaseHasOnlyTheEntryLimit) {
  TempDir dir;
  AutomationConnectorManifest m = metadata_manifest("demo", "1.0.0", default_files());
  std::string text = serialize_connector_manifest(m);
  // 300000 bytes is more than the 262144 that get an entry spelt connector.json refused in the
  // table above, yet far below the 64 MiB entry limit. The unknown key "padding" is ignored by the
  // manifest reader.
  text.insert(1, "\"padding\": \"" + std::string(300000, 'p') + "\",");
  auto entries = package_entries(m, default_files());
  // Replaces the manifest entry instead of adding a second one, since two names that differ just
  // in case would be refused as a duplicate path.
  entries[0] = ZipEntry("Connector.JSON", text);
  write_zip(dir / "c.zip", entries);
  auto package = validate_connector_package(dir / "c.zip");
  EXPECT_TRUE(package) << error_of(package);
}

// An entry's content must be exactly its declared size: a header that understates
// it cannot make a small entry inflate without limit, and a damaged CRC is a read
// failure.
TEST(ConnectorPackage, ContentMustMatchItsHeaders) {
  TempDir dir;
  const AutomationConnectorManifest m = metadata_manifest("demo", "1.0.0", default_files());
  struct Row {
    ZipOptions options;
    std::string error_start;
  };
  // Each row patches one header value of main.mjs and leaves the other alone: a size of 3, a size
  // of 400, then a CRC of 12345. The expected code is connectorPackageRead and not
  // connectorIntegrity, because reading stops before there is any content to compare with the
  // manifest's digest.
  const Row rows[] = {
      {ZipOptions::patched("main.mjs", 3, std::nullopt), "quillet:connectorPackageRead|main.mjs: "},
      {ZipOptions::patched("main.mjs", 400, std::nullopt), "quillet:connectorPackageRead|main.mjs: "},
      {ZipOptions::patched("main.mjs", std::nullopt, 12345), "quillet:connectorPackageRead|main.mjs: "},
  };
  std::vector<ZipArchive> archives;
  for (const Row& row : rows)
    archives.push_back({dir / ("c" + std::to_string(archives.size()) + ".zip"), package_entries(m, default_files()),
                        row.options});
  write_zips(archives);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::string error = error_of(validate_connector_package(archives[i].path));
    EXPECT_TRUE(error.starts_with(rows[i].error_start)) << error;
  }
}

TEST(ConnectorPackage, FileLevelRefusals) {
  TempDir dir;
  EXPECT_TRUE(error_of(validate_connector_package(dir / "missing.zip")).starts_with("quillet:connectorPackageRead|"));
  // The folder exists, so this is not a read failure like the missing path above; it is turned
  // away with the same text as a file of unacceptable size.
  EXPECT_EQ(error_of(validate_connector_package(dir.path())), "quillet:connectorPackageInvalid|archive size");
  write_text(dir / "not.zip", "plain text, no archive");
  EXPECT_TRUE(error_of(validate_connector_package(dir / "not.zip")).starts_with("quillet:connectorPackageInvalid|"));
  write_text(dir / "huge.zip", "");
  // Extending the empty file fills it with zero bytes, one more than allowed. Those bytes are no
  // ZIP archive either, so getting the text "archive size" shows that the size is checked before
  // the content is parsed.
  fs::resize_file(dir / "huge.zip", kMaxPackageBytes + 1);
  EXPECT_EQ(error_of(validate_connector_package(dir / "huge.zip")), "quillet:connectorPackageInvalid|archive size");
}

TEST(ConnectorManifest, RulesInOrder) {
  const AutomationConnectorManifest base = metadata_manifest("demo", "1.0.0", default_files());
  // Turns the metadata manifest into a valid destination one. The kind, both version numbers, the
  // id and the operations have to change together, since a half-changed manifest would fail on
  // another rule than the one a row wants to reach. Rows call it first and then break a single
  // field.
  auto destination = [](AutomationConnectorManifest& m) {
    m.kind = "destination";
    m.manifest_version = 3;
    m.protocol_version = 2;
    m.destination_id = "stock-site";
    m.operations = {"upload"};
  };
  using Change = std::function<void(AutomationConnectorManifest&)>;
  struct Row {
    const char* name;
    Change change;
    std::string detail;  // empty: accepted
  };
  // Has the form of a digest, 64 lower-case hex digits, without belonging to any content. That is
  // enough here because the manifest rules look only at the form; files are compared with their
  // digests elsewhere.
  const std::string files_64 = std::string(64, 'a');
  // Some rows mark a boundary or an order. Titles are measured in bytes: 40 euro signs of three
  // bytes each make 120 and pass, 121 letters fail. A title of spaces counts as blank even with
  // the wide space U+3000. Five operations are refused as a list before the unknown "x" is looked
  // at. "/main.mjs" is reported as unsafe before anyone asks whether it is declared. "a//b.mjs" is
  // a safe path but must be declared in its normalised form, a/b.mjs.
  const std::vector<Row> rows = {
      {"valid", [](auto&) {}, ""},
      {"schema", [](auto& m) { m.schema = "Quillet-connector"; }, "unsupported schema"},
      {"metadata pair", [](auto& m) { m.protocol_version = 2; }, "unsupported manifest or protocol version"},
      {"metadata operations", [](auto& m) { m.operations = {"upload"}; },
       "metadata connectors must not declare destinationId or operations"},
      {"keyword source", [](auto& m) { m.kind = "keyword-source"; m.manifest_version = 4; }, ""},
      {"keyword source destination", [](auto& m) { m.kind = "keyword-source"; m.manifest_version = 4; m.destination_id = "x"; },
       "keyword sources must not declare destinationId or operations"},
      {"destination", destination, ""},
      {"destination without id", [&](auto& m) { destination(m); m.destination_id.reset(); }, "destinationId missing"},
      {"destination id rule", [&](auto& m) { destination(m); m.destination_id = "Stock"; }, "invalid destination id: Stock"},
      {"repeated operation", [&](auto& m) { destination(m); m.operations = {"upload", "upload"}; }, "invalid operation: upload"},
      {"unknown operation", [&](auto& m) { destination(m); m.operations = {"inspect", "delete"}; }, "invalid operation: delete"},
      {"five operations", [&](auto& m) { destination(m); m.operations = {"upload", "submit", "inspect", "prepare", "x"}; },
       "invalid operations list"},
      {"unknown kind", [](auto& m) { m.kind = "Metadata"; }, "unsupported connector kind: Metadata"},
      {"id", [](auto& m) { m.id = "Demo"; }, "invalid connector id: Demo"},
      {"version", [](auto& m) { m.version = "v1.0.0"; }, "prefix"},
      {"min app version", [](auto& m) { m.min_app_version = "1.0"; }, "minAppVersion must be valid SemVer"},
      {"blank title", [](auto& m) { m.title = " \u3000\t"; }, "invalid title"},
      {"120-byte title", [](auto& m) { m.title = ""; for (int i = 0; i < 40; ++i) m.title += "\xe2\x82\xac"; }, ""},
      {"121-byte title", [](auto& m) { m.title = std::string(121, 't'); }, "invalid title"},
      {"runtime", [](auto& m) { m.runtime = "Node"; }, "only the node runtime is supported"},
      {"17 capabilities", [](auto& m) { for (int i = 0; i < 17; ++i) m.capabilities.push_back("c" + std::to_string(i)); },
       "too many connector capabilities"},
      {"capability dashes", [](auto& m) { m.capabilities = {"-login-"}; }, ""},
      {"capability twice", [](auto& m) { m.capabilities = {"a", "b", "a"}; }, "invalid connector capability: a"},
      {"capability case", [](auto& m) { m.capabilities = {"Login"}; }, "invalid connector capability: Login"},
      {"no files", [](auto& m) { m.files.clear(); }, "invalid file count"},
      {"513 files", [&](auto& m) { for (int i = 0; i < 513; ++i) m.files.push_back({"f" + std::to_string(i), files_64}); },
       "invalid file count"},
      {"unsafe file", [&](auto& m) { m.files.push_back({"../x.mjs", files_64}); }, "unsafe path: ../x.mjs"},
      {"file not normalised", [&](auto& m) { m.files.push_back({"a//b.mjs", files_64}); }, "invalid file declaration: a//b.mjs"},
      {"manifest declared", [&](auto& m) { m.files.push_back({"connector.json", files_64}); },
       "invalid file declaration: connector.json"},
      {"folded repeat", [&](auto& m) { m.files.push_back({"Main.mjs", files_64}); }, "invalid file declaration: Main.mjs"},
      {"upper-case digest", [&](auto& m) { m.files.push_back({"x.mjs", std::string(64, 'A')}); },
       "invalid file declaration: x.mjs"},
      {"entrypoint case", [](auto& m) { m.entrypoint = "main.MJS"; }, "entrypoint must be a declared .mjs file"},
      {"entrypoint undeclared", [](auto& m) { m.entrypoint = "other.mjs"; }, "entrypoint must be a declared .mjs file"},
      {"entrypoint unsafe", [](auto& m) { m.entrypoint = "/main.mjs"; }, "unsafe path: /main.mjs"},
  };
  for (const Row& row : rows) {
    // A fresh copy for each row keeps one row's change from reaching the next, so rows can be
    // added or reordered freely.
    AutomationConnectorManifest m = base;
    row.change(m);
    Status st = validate_connector_manifest(m);
    if (row.detail.empty()) {
      EXPECT_TRUE(st) << row.name << ": " << error_of(st);
    } else if (row.detail == "prefix") {
      EXPECT_TRUE(error_of(st).starts_with("quillet:connectorPackageInvalid|")) << row.name;
    } else {
      EXPECT_EQ(error_of(st), "quillet:connectorPackageInvalid|" + row.detail) << row.name;
    }
  }
}

TEST(ConnectorManifest, ReaderDefaultsAndDuplicates) {
  const AutomationConnectorManifest m = metadata_manifest("demo", "1.0.0", default_files());
  const std::string text = serialize_connector_manifest(m);
  // Cuts from the key's opening quote up to and including the line break, so it needs a serializer
  // that writes one key to a line. The key must have a one-line value and must not be the last in
  // its object, or a dangling comma would spoil the JSON.
  auto without = [&](std::string key) {
    std::string t = text;
    const auto at = t.find("\"" + key + "\"");
    const auto end = t.find('\n', at);
    t.erase(at, end - at + 1);
    return t;
  };
  auto read = parse_connector_manifest(without("kind"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->kind, "metadata");
  // A missing kind falls back to metadata, but schema has no default. The reader's message carries
  // no quillet: code here; validate_connector_package reports such failures under
  // connectorPackageInvalid.
  EXPECT_TRUE(error_of(parse_connector_manifest(without("schema"))).starts_with("missing field `schema`"));
  std::string unknown = text;
  unknown.insert(1, "\"extra\": 1,");
  EXPECT_TRUE(parse_connector_manifest(unknown));
  std::string twice = text;
  // The added id comes first and the real one follows. The reader has to refuse the second instead
  // of letting one silently win, as otherwise two readers could see different ids in the same
  // file.
  twice.insert(1, "\"id\": \"x\",");
  EXPECT_TRUE(error_of(parse_connector_manifest(twice)).starts_with("duplicate field `id`"));
}

TEST(ConnectorPackagePaths, SafePackagePath) {
  // Pairs of input and normalised result. Empty and "." parts are dropped once a first real part
  // has been seen, so "a/./b" becomes "a/b", whereas "./a" is among the refused paths below. A
  // leading dot in a name such as ".hidden" is harmless.
  const std::pair<const char*, const char*> accepted[] = {
      {"a", "a"}, {"a//b/", "a/b"}, {"a/./b", "a/b"}, {"a/.", "a"}, {"lib/x.mjs", "lib/x.mjs"}, {".hidden", ".hidden"}};
  for (auto [in, out] : accepted) {
    auto r = safe_package_path(in);
    // When a path is refused against expectation, its error text takes the place of the result, so
    // the failure message shows why.
    EXPECT_EQ(r ? *r : r.error(), out) << in;
  }
  // A colon is refused in any part, not just in a drive prefix such as "c:x", and "a/../b" is
  // refused although it would not leave the package. The message quotes the path as it was given,
  // not a normalised form.
  for (const char* bad : {"", "/a", "./a", ".", "a/../b", "..", "a\\b", "c:x", "a/b:c", "//"})
    EXPECT_EQ(error_of(safe_package_path(bad)), std::string("quillet:connectorPackageInvalid|unsafe path: ") + bad);
}

TEST(ConnectorPackagePaths, IdentifiersAndDigests) {
  // 80 characters is the longest identifier allowed and 81 the first refused. The second argument
  // is the label placed in the error text. Capability names follow a looser rule: "-login-" passes
  // there, while a dash at either end is refused here.
  for (const std::string& ok : std::vector<std::string>{"a", "a-b", "0", std::string(80, 'x')}) EXPECT_TRUE(check_connector_identifier(ok, "connector id"));
  for (const std::string& bad : std::vector<std::string>{"", "-a", "a-", "A1", "a_b", std::string(81, 'x')})
    EXPECT_EQ(error_of(check_connector_identifier(bad, "connector id")),
              "quillet:connectorPackageInvalid|invalid connector id: " + bad);
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'f')));
  // One digit short, one too many, one upper-case digit and one letter beyond f: a digest must be
  // exactly 64 lower-case hex digits, so plain string comparison is enough to match two of them.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A", std::string(64, 'g')})
    EXPECT_FALSE(is_sha256_hex(bad)) << bad;
}

TEST(ConnectorVersions, AppCompatibilityAndOrder) {
  struct Row {
    const char* min;
    bool compatible;
  };
  // The app version is 0.19.2 throughout. A release candidate sorts before its release, so
  // 0.19.2-rc.1 is satisfied, while 0.20.0-alpha is still newer than 0.19.2. Build metadata takes
  // part in the order, unlike in SemVer precedence, so 0.19.2+build counts as newer than the plain
  // version. A minimum that is no version is never met.
  for (const Row& row : {Row{"0.19.2", true}, Row{"0.19.2-rc.1", true}, Row{"0.1.0", true}, Row{"0.19.3", false},
                         Row{"0.19.2+build", false}, Row{"0.20.0-alpha", false}, Row{"latest", false}})
    EXPECT_EQ(is_app_compatible(row.min, "0.19.2"), row.compatible) << row.min;
  EXPECT_TRUE(is_app_compatible("0.19.2+1", "0.19.2+2"));

  std::vector<std::string> versions{"1.9.0", "1.10.0-beta", "1.10.0"};
  // Asking for a result above zero sorts newest first. Numbers compare as numbers, which puts
  // 1.10.0 ahead of 1.9.0, and a pre-release follows its own release.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const std::string& a, const std::string& b) { return compare_connector_versions(a, b) > 0; });
  EXPECT_EQ(versions, (std::vector<std::string>{"1.10.0", "1.10.0-beta", "1.9.0"}));
  // A text that is no version compares by bytes.
  EXPECT_EQ(compare_connector_versions("1.10", "1.9.0"), std::strong_ordering::less);
  // "1.10" above has two parts and is no version: its third byte '1' is below '9', so it sorts
  // before 1.9.0 although 10 is more than 9. In this line 'a' is above '1', which puts the word
  // after the version.
  EXPECT_EQ(compare_connector_versions("abc", "1.9.0"), std::strong_ordering::greater);
  EXPECT_EQ(compare_connector_versions("1.0.0+b", "1.0.0"), std::strong_ordering::greater);
}

// An installed version and a staged tree about to be placed are held to the
// manifest alike, but the staged tree strictly: what it holds beyond the declared
// files (a folder on no file's way, a FIFO, a set-ID bit) is not the package.
TEST(InstalledVersionFolder, MatchesManifestAndDigests) {
  const std::map<std::string, std::string> files = default_files();
  const AutomationConnectorManifest m = metadata_manifest("demo", "1.0.0", files);
  using Change = std::function<void(const fs::path&)>;
  struct Row {
    const char* name;
    Change change;
    // Whether the set of names in the folder fits the manifest. Content plays no part, so a row
    // with changed bytes still has true here and shows its damage in digests and fault.
    bool matches;
    bool digests;
    std::string fault;  // the first one named, none when empty
    std::optional<std::string> staged = std::nullopt;  // the staged tree's, when it differs
  };
  // In the LIB row the names match without regard to case, but opening lib/util.mjs then fails on
  // a case-sensitive file system. A folder named main.mjs is a missing file to the installed check
  // and an unexpected folder to the staged one. A FIFO passes by name and is read as empty, hence
  // the digest of an empty string, while the staged check refuses it by its type.
  const std::vector<Row> rows = {
      {"intact", [](const fs::path&) {}, true, true, ""},
      {"extra log", [](const fs::path& d) { write_text(d / "run.log", "x"); }, false, true,
       "unexpected file: run.log"},
      {"missing file", [](const fs::path& d) { fs::remove(d / "lib/util.mjs"); }, false, false,
       "missing file: lib/util.mjs"},
      {"file replaced by folder",
       [](const fs::path& d) {
         fs::remove(d / "main.mjs");
         fs::create_directory(d / "main.mjs");
       },
       false, false, "missing file: main.mjs", "unexpected folder: main.mjs"},
      {"other letter case",
       [](const fs::path& d) { fs::rename(d / "lib", d / "LIB"); }, true, false,
       "lib/util.mjs: No such file or directory (os error 2)"},
      {"empty folder", [](const fs::path& d) { fs::create_directory(d / "empty"); }, true, true, "",
       "unexpected folder: empty"},
      {"empty folder among the files", [](const fs::path& d) { fs::create_directory(d / "lib/more"); }, true, true,
       "", "unexpected folder: lib/more"},
      {"set-user-ID file",
       [](const fs::path& d) { fs::permissions(d / "lib/util.mjs", fs::perms::set_uid, fs::perm_options::add); },
       true, true, "", "set-ID bit: lib/util.mjs"},
      {"set-group-ID file",
       [](const fs::path& d) { fs::permissions(d / "main.mjs", fs::perms::set_gid, fs::perm_options::add); }, true,
       true, "", "set-ID bit: main.mjs"},
      {"FIFO at a declared name",
       [](const fs::path& d) {
         fs::remove(d / "main.mjs");
         // A fatal assertion needs a function returning void and leaves only this lambda. If the
         // FIFO cannot be made, the row's remaining checks still run, against a folder without
         // main.mjs.
         ASSERT_EQ(::mkfifo((d / "main.mjs").c_str(), 0644), 0);
       },
       true, false, "main.mjs: expected " + sha256_hex(files.at("main.mjs")) + ", got " + sha256_hex(""),
       "not a regular file: main.mjs"},
      {"link to a declared file",
       [](const fs::path& d) {
         // The real file goes beside the version folder, not into it, so that the link is the only
         // irregular thing inside. The row's folder name in front keeps it apart from the other
         // rows' folders.
         const fs::path real = d.parent_path() / (d.filename().string() + "-main.mjs");
         fs::rename(d / "main.mjs", real);
         fs::create_symlink(real, d / "main.mjs");
       },
       false, false, "symbolic link: main.mjs"},
      {"changed content", [](const fs::path& d) { write_text(d / "main.mjs", "changed"); }, true, false,
       "main.mjs: expected " + sha256_hex(files.at("main.mjs")) + ", got " + sha256_hex("changed")},
  };
  TempDir dir;
  for (const Row& row : rows) {
    // The row name doubles as the folder name, so names must be unique and must not contain a
    // slash.
    const fs::path folder = dir / row.name;
    for (const auto& [path, content] : files) write_text(folder / path, content);
    write_text(folder / "connector.json", serialize_connector_manifest(m));
    // Neither this record nor connector.json is in m.files, yet the "intact" row expects no fault
    // from either check: both names belong to an installed version.
    write_text(folder / ".quillet-install.json", "{}");
    row.change(folder);
    EXPECT_EQ(version_folder_matches_manifest(folder, m.files), row.matches) << row.name;
    // The digests are read only from a folder whose file set matches.
    if (row.matches) {
      EXPECT_EQ(verify_connector_file_digests(m.files, folder), row.digests) << row.name;
    }
    EXPECT_EQ(version_folder_fault(folder, m.files).value_or(""), row.fault) << row.name;
    // Opened after the change, so the descriptor refers to the altered folder. It must outlive the
    // check below, which borrows it through get() and takes the path as well.
    const platform::UniqueFd staged = platform::open_folder(folder);
    EXPECT_EQ(staged_folder_fault(staged.get(), folder, m.files).value_or(""), row.staged.value_or(row.fault))
        << row.name;
  }
  EXPECT_FALSE(version_folder_matches_manifest(dir / "absent", m.files));
  // A folder that cannot be opened yields a fault text with its full path, not an empty optional.
  // Code that takes the empty optional as "no fault" therefore cannot mistake an absent version
  // for an intact one.
  EXPECT_EQ(version_folder_fault(dir / "absent", m.files),
            (dir / "absent").string() + ": No such file or directory (os error 2)");
}

TEST(InstallRecordText, ReadsTheTwoKeys) {
  auto record = read_install_record(R"({"archiveSha256":"ab","installedAtUtc":"t","more":1})");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->archive_sha256, "ab");
  // Both keys are required, and an unknown one such as "more" is ignored. Text that is no JSON
  // gives a plain failure too.
  EXPECT_FALSE(read_install_record(R"({"archiveSha256":"ab"})"));
  EXPECT_FALSE(read_install_record("[1"));
  EXPECT_EQ(serialize_install_record({"ab", "2025-01-31T08:15:02.123Z"}),
            "{\n  \"archiveSha256\": \"ab\",\n  \"installedAtUtc\": \"2025-01-31T08:15:02.123Z\"\n}");
}

}  // namespace
}  // namespace quillet::connectors
