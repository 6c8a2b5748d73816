/*
 * Checks how installed connector versions are listed, activated, rolled back, loaded and deleted.
 * Two sources of truth meet here: the version folders below the connectors folder, and
 * registry.json, which names the active version and the earlier ones for each id. The tests write
 * folders directly, change them or the registry, and then call the service functions, which read
 * the disk again, so a change made between two calls has to show. A version counts as active only
 * when the registry names it and its folder is intact and usable.
 */
#include "connectors/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "connectors/package.h"
#include "connectors/package_fixture.h"
#include "services/services.h"
#include "support/result_text.h"

namespace quillet::connectors {
namespace {

namespace fs = std::filesystem;
using namespace test;
using quillet::test::error_of;

// A profile with installed version folders written directly, as installation
// leaves them.
class ConnectorRegistryTest : public ::testing::Test {
 protected:
  // dir_ is declared before services_ and is therefore ready when the profile layout is built from
  // its path. On destruction the services go first, while their folder still exists.
  ConnectorRegistryTest() : services_(ProfileLayout(dir_.path())) {}

  fs::path root() const { return ProfileLayout(dir_.path()).connectors_dir(); }

  // Writes the version folder but leaves the registry alone, so the version is installed and not
  // active. The id is not checked, which lets a test create folders that a listing has to pass
  // over. Installing an existing version again overwrites its files and leaves additional ones in
  // place.
  fs::path install_folder(const std::string& id, const std::string& version, const std::string& min_app = "0.1.0",
                          const std::string& title = "") {
    AutomationConnectorManifest m = metadata_manifest(id, version, default_files());
    m.min_app_version = min_app;
    if (!title.empty()) m.title = title;
    const fs::path folder = root() / id / "versions" / version;
    for (const auto& [path, content] : default_files()) write_text(folder / path, content);
    write_text(folder / "connector.json", serialize_connector_manifest(m));
    // The digest only has the right form, since there is no archive behind it. Versions written
    // this way still count as intact, because integrity is judged by the manifest's file digests
    // and not by this record.
    write_text(folder / ".quillet-install.json", serialize_install_record({std::string(64, 'a'), "2025-01-31T08:15:02.123Z"}));
    return folder;
  }

  ConnectorListing listing() {
    auto l = list_installed_connectors(services_);
    // A fatal assertion cannot be used in a function that returns a value. A failed listing is
    // therefore recorded as a test failure and handed on as an empty one.
    EXPECT_TRUE(l) << error_of(l);
    return l ? *l : ConnectorListing{};
  }

  ConnectorActivation activation(const std::string& id) {
    auto registry = read_connector_registry(root());
    EXPECT_TRUE(registry) << error_of(registry);
    // Reads the file anew on each call. Looking up an unknown id adds an empty entry to this
    // temporary copy only, so the result has no active version and registry.json is unchanged.
    return registry ? registry->activations[id] : ConnectorActivation{};
  }

  TempDir dir_;
  Services services_;
};

using Strings = std::vector<std::string>;

TEST_F(ConnectorRegistryTest, EmptyProfileListsNothingAndMakesTheFolder) {
  const ConnectorListing l = listing();
  EXPECT_TRUE(l.connectors.empty());
  EXPECT_EQ(l.connectors_root, root().string());
  EXPECT_TRUE(fs::is_directory(root()));
  // Listing creates the connectors folder but writes no registry. A missing registry.json is
  // therefore a normal state that reads as having no activations.
  EXPECT_FALSE(fs::exists(root() / "registry.json"));
}

TEST_F(ConnectorRegistryTest, ReadsAndWritesTheRegistryFile) {
  fs::create_directories(root());
  struct Row {
    std::string text;
    std::string error;  // "" ok, "prefix" any connectorRegistry error
  };
  // Absent keys take defaults: "{}" is a valid registry, and an activation may lack its active
  // version, have null there, or lack its history. Another schema version is refused outright, as
  // is a key written twice.
  const Row rows[] = {
      {"{}", ""},
      {R"({"schemaVersion":1,"activations":{"a":{"history":["1.0.0"]},"b":{"activeVersion":null}}})", ""},
      {R"({"schemaVersion":2})", "quillet:connectorRegistry|unsupported registry version"},
      {"{} x", "prefix"},
      {R"({"schemaVersion":1,"schemaVersion":1})", "prefix"},
  };
  for (const Row& row : rows) {
    write_text(root() / "registry.json", row.text);
    auto registry = read_connector_registry(root());
    if (row.error.empty()) {
      EXPECT_TRUE(registry) << row.text << ": " << error_of(registry);
    } else if (row.error == "prefix") {
      EXPECT_TRUE(error_of(registry).starts_with("quillet:connectorRegistry|")) << row.text;
    } else {
      EXPECT_EQ(error_of(registry), row.error) << row.text;
    }
  }

  ConnectorRegistry registry;
  // b is recorded before a, but the file lists a first: entries are ordered by id, so the same
  // content gives the same text whatever the order of the calls.
  record_connector_activation(registry, "b", "1.0.0");
  record_connector_activation(registry, "b", "2.0.0");
  // The lookup alone creates the entry. It stands for a connector that was never activated and is
  // written out with null and an empty history, not left out.
  registry.activations["a"];
  ASSERT_TRUE(write_connector_registry(services_.file_io(), root(), registry));
  EXPECT_EQ(read_text(root() / "registry.json"),
            "{\n  \"schemaVersion\": 1,\n  \"activations\": {\n    \"a\": {\n      \"activeVersion\": null,\n"
            "      \"history\": []\n    },\n    \"b\": {\n      \"activeVersion\": \"2.0.0\",\n      \"history\": [\n"
            "        \"1.0.0\"\n      ]\n    }\n  }\n}");
  EXPECT_EQ(*read_connector_registry(root()), registry);
  // Only registry.json remains: the temporary file was renamed over it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, Strings{"registry.json"});
}

TEST_F(ConnectorRegistryTest, ActivationHistory) {
  ConnectorRegistry r;
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0"}) record_connector_activation(r, "c", v);
  EXPECT_EQ(r.activations["c"].active_version, "1.2.0");
  EXPECT_EQ(r.activations["c"].history, (Strings{"1.1.0", "1.0.0"}));
  // 1.2.0 was active and moves to the front, and 1.0.0 leaves the history because it is now the
  // active one: [1.1.0, 1.0.0] becomes [1.2.0, 1.1.0]. A version is never both active and in its
  // own history.
  record_connector_activation(r, "c", "1.0.0");
  EXPECT_EQ(r.activations["c"].history, (Strings{"1.2.0", "1.1.0"}));
  // Activating the version that is already active changes nothing. Otherwise it would enter its
  // own history, and a rollback could lead back to the same version.
  record_connector_activation(r, "c", "1.0.0");
  EXPECT_EQ(r.activations["c"].history, (Strings{"1.2.0", "1.1.0"}));

  ConnectorRegistry many;
  // The last call leaves 1.0.11 active with eleven earlier versions behind it. The history keeps
  // the ten newest, 1.0.10 down to 1.0.1, and 1.0.0 falls off the end.
  for (int i = 0; i < 12; ++i) record_connector_activation(many, "c", "1.0." + std::to_string(i));
  EXPECT_EQ(many.activations["c"].history.size(), 10u);
  EXPECT_EQ(many.activations["c"].history.front(), "1.0.10");
  EXPECT_EQ(many.activations["c"].history.back(), "1.0.1");
}

TEST_F(ConnectorRegistryTest, ActivateAndRollBack) {
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0"}) install_folder("demo", v);
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0"}) ASSERT_TRUE(activate_connector_version(services_, "demo", v));
  EXPECT_EQ(activation("demo").history, (Strings{"1.1.0", "1.0.0"}));

  // Takes the first usable version of the history, 1.1.0, and records it like any activation. The
  // version left behind goes to the front, so a second rollback would return to 1.2.0 if that were
  // still intact.
  auto rolled = rollback_connector(services_, "demo");
  ASSERT_TRUE(rolled) << error_of(rolled);
  EXPECT_EQ(rolled->connectors[0].active_version, "1.1.0");
  EXPECT_EQ(activation("demo").active_version, "1.1.0");
  EXPECT_EQ(activation("demo").history, (Strings{"1.2.0", "1.0.0"}));

  // A damaged history version is passed over for the next usable one.
  write_text(root() / "demo/versions/1.2.0/main.mjs", "changed");
  rolled = rollback_connector(services_, "demo");
  ASSERT_TRUE(rolled) << error_of(rolled);
  EXPECT_EQ(activation("demo").active_version, "1.0.0");
  // The damaged 1.2.0 was skipped but not dropped from the history, so it can be chosen again once
  // its files are repaired.
  EXPECT_EQ(activation("demo").history, (Strings{"1.1.0", "1.2.0"}));

  write_text(root() / "demo/versions/1.1.0/main.mjs", "changed");
  EXPECT_EQ(rollback_connector(services_, "demo").ok(), false);
  // Active is 1.0.0 and both history entries are now damaged. The failed call before this one
  // changed nothing, so asking again gives the same answer.
  EXPECT_EQ(error_of(rollback_connector(services_, "demo")), "quillet:connectorNoRollback");

  // 1.1.0 is installed but altered, which is an integrity error; a version or connector without a
  // folder is "not found". The ids and versions further down are refused for their form, before
  // any folder is looked for.
  EXPECT_EQ(error_of(activate_connector_version(services_, "demo", "1.1.0")), "quillet:connectorIntegrity|demo 1.1.0");
  EXPECT_EQ(error_of(activate_connector_version(services_, "demo", "9.0.0")), "quillet:connectorNotFound");
  EXPECT_EQ(error_of(activate_connector_version(services_, "other", "1.0.0")), "quillet:connectorNotFound");
  EXPECT_EQ(error_of(activate_connector_version(services_, "Demo", "1.0.0")),
            "quillet:connectorPackageInvalid|invalid connector id: Demo");
  EXPECT_TRUE(error_of(activate_connector_version(services_, "demo", "1.0")).starts_with("quillet:connectorPackageInvalid|"));

  // The folder is intact, and only the minimum app version of 99.0.0 stands in the way. The error
  // names that version so that the user can be told what is needed.
  install_folder("demo", "2.0.0", "99.0.0");
  EXPECT_EQ(error_of(activate_connector_version(services_, "demo", "2.0.0")),
            "quillet:connectorIncompatible|demo 2.0.0 requires Quillet 99.0.0+");
}

TEST_F(ConnectorRegistryTest, ListingRulesAndOrder) {
  install_folder("beta-one", "1.9.0", "0.1.0", "beta");
  install_folder("beta-one", "1.10.0", "0.1.0", "beta");
  install_folder("beta-one", "1.10.0-beta", "0.1.0", "beta");
  install_folder("alpha", "1.0.0", "0.1.0", "Alpha");
  // Folder 1.0.0 whose manifest says 1.0.1: broken, but it lends its title.
  const fs::path mismatched = install_folder("gamma", "1.0.1", "0.1.0", "Gamma title");
  // The folder name is what counts as the installed version, so a manifest that names another one
  // makes this version invalid, although its files still match their digests.
  fs::rename(mismatched, root() / "gamma/versions/1.0.0");
  // None of the next four may appear in the listing: an id with a capital letter, a folder without
  // versions, a name starting with a dot, and a link to a real connector, which would otherwise
  // show alpha twice.
  install_folder("Upper", "1.0.0");
  fs::create_directories(root() / "no-versions");
  fs::create_directories(root() / ".installing-x/versions");
  fs::create_directory_symlink(root() / "alpha", root() / "linked");

  const ConnectorListing l = listing();
  Strings ids;
  for (const auto& c : l.connectors) ids.push_back(c.id);
  // A plain byte-wise sort by title would put "Gamma title" before "beta", because capitals come
  // first. The expected order rules that out.
  EXPECT_EQ(ids, (Strings{"alpha", "beta-one", "gamma"}));
  Strings versions;
  for (const auto& v : l.connectors[1].versions) versions.push_back(v.version);
  EXPECT_EQ(versions, (Strings{"1.10.0", "1.10.0-beta", "1.9.0"}));
  const InstalledConnector& gamma = l.connectors[2];
  EXPECT_EQ(gamma.title, "Gamma title");
  ASSERT_EQ(gamma.versions.size(), 1u);
  // A broken version is listed and not hidden, so the user can see and replace it. Its kind reads
  // "metadata" and its runtime "unknown", and the connector still has a title to show.
  EXPECT_EQ(gamma.versions[0].kind, "metadata");
  EXPECT_EQ(gamma.versions[0].runtime, "unknown");
  EXPECT_FALSE(gamma.versions[0].integrity_valid);
  EXPECT_TRUE(l.connectors[0].versions[0].integrity_valid);
  EXPECT_TRUE(l.connectors[0].versions[0].usable);
}

TEST_F(ConnectorRegistryTest, ChangedVersionIsNeitherActiveNorLoadable) {
  install_folder("demo", "1.0.0");
  ASSERT_TRUE(activate_connector_version(services_, "demo", "1.0.0"));
  auto loaded = load_active_connector(services_, "demo");
  ASSERT_TRUE(loaded) << error_of(loaded);
  EXPECT_EQ(loaded->entrypoint, root() / "demo/versions/1.0.0/main.mjs");
  EXPECT_EQ(loaded->package_dir, root() / "demo/versions/1.0.0");

  // The declared files are untouched. One additional file is enough to make the version invalid,
  // because the folder must hold exactly what the manifest declares.
  write_text(root() / "demo/versions/1.0.0/notes.txt", "added");
  const ConnectorListing l = listing();
  EXPECT_FALSE(l.connectors[0].versions[0].integrity_valid);
  EXPECT_FALSE(l.connectors[0].versions[0].usable);
  EXPECT_EQ(l.connectors[0].active_version, std::nullopt);
  // The two ways of loading fail differently. An unusable active version counts as no active
  // version, hence "not found"; a version asked for by number gives an integrity error, even for
  // 3.0.0, which was never installed.
  EXPECT_EQ(error_of(load_active_connector(services_, "demo")), "quillet:connectorNotFound");
  EXPECT_EQ(error_of(load_installed_connector(services_, "demo", "1.0.0")), "quillet:connectorIntegrity|demo 1.0.0");
  EXPECT_EQ(error_of(load_installed_connector(services_, "demo", "3.0.0")), "quillet:connectorIntegrity|demo 3.0.0");
  // The registry still names it until the user chooses another.
  EXPECT_EQ(activation("demo").active_version, "1.0.0");
}

// The active version is found without listing every connector: only what the
// listing would show as the usable active version counts, whatever the registry
// file names.
TEST_F(ConnectorRegistryTest, ActiveVersionIsOnlyTheListedUsableOne) {
  install_folder("other", "1.0.0");
  install_folder("demo", "1.0.0");
  const fs::path elsewhere = dir_ / "elsewhere";
  const fs::path linked = install_folder("linked", "1.0.0");
  // The content stays whole and only its place changes: the version folder becomes a link to a
  // folder outside the connectors folder. The refusal expected below is therefore due to the link
  // itself.
  fs::rename(linked, elsewhere);
  fs::create_directory_symlink(elsewhere, linked);
  struct Case {
    std::string id;
    std::string active;
    std::optional<std::string> found;
  };
  // The path case is built to hit a real target: from demo/versions, "../../other/versions/1.0.0"
  // leads to the intact version of other. Joined without a check it would load another connector's
  // code under the id demo.
  for (const Case& c : std::vector<Case>{
           {"demo", "1.0.0", "1.0.0"},
           {"demo", "2.0.0", std::nullopt},                    // not installed
           {"demo", "../../other/versions/1.0.0", std::nullopt},  // a path, not a version
           {"linked", "1.0.0", std::nullopt},                   // a link, not a folder
           {"absent", "1.0.0", std::nullopt},
           {"Bad Id", "1.0.0", std::nullopt},
       }) {
    SCOPED_TRACE(c.id + " " + c.active);
    ConnectorRegistry r;
    r.activations[c.id].active_version = c.active;
    // Writes the registry directly, since activate_connector_version would refuse most of these
    // entries. Each pass replaces the whole file, so one case is on record at a time.
    ASSERT_TRUE(write_connector_registry(services_.file_io(), root(), r));
    auto found = find_active_connector_version(services_, c.id);
    // Having no active version is a successful result that holds an empty optional. An error is
    // kept for a lookup that could not be carried out.
    ASSERT_TRUE(found) << error_of(found);
    EXPECT_EQ(*found, c.found);
    const ConnectorListing l = listing();
    const auto listed = std::find_if(l.connectors.begin(), l.connectors.end(), [&](const auto& x) { return x.id == c.id; });
    // An id that is not listed counts as having no active version. The quick lookup and the full
    // listing must agree in each case, so a rule added to one has to be added to the other.
    EXPECT_EQ(listed == l.connectors.end() ? std::nullopt : listed->active_version, c.found);
    auto loaded = load_active_connector(services_, c.id);
    if (c.found) {
      ASSERT_TRUE(loaded) << error_of(loaded);
      EXPECT_EQ(loaded->package_dir, root() / c.id / "versions" / *c.found);
    } else {
      EXPECT_EQ(error_of(loaded), "quillet:connectorNotFound");
    }
  }
}

TEST_F(ConnectorRegistryTest, DeleteRemovesFolderAndEntryButNeverFollowsLinks) {
  install_folder("demo", "1.0.0");
  ASSERT_TRUE(activate_connector_version(services_, "demo", "1.0.0"));
  const fs::path outside = dir_ / "outside";
  write_text(outside / "keep.txt", "keep");
  // The link sits inside the folder to be deleted and points out of it. Deletion has to remove the
  // link itself; following it would take keep.txt along.
  fs::create_directory_symlink(outside, root() / "demo" / "link");

  auto deleted = delete_connector(services_, "demo");
  ASSERT_TRUE(deleted) << error_of(deleted);
  // The returned listing is taken after the removal, so a caller can show it without asking again.
  EXPECT_TRUE(deleted->connectors.empty());
  EXPECT_FALSE(fs::exists(root() / "demo"));
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
  EXPECT_EQ(read_connector_registry(root())->activations.count("demo"), 0u);

  // An id known only to the registry is not found, and its entry stays.
  ConnectorRegistry r;
  // The registry gets an entry for which no folder was ever written. Deletion needs an installed
  // folder and stops before it touches the registry.
  record_connector_activation(r, "ghost", "1.0.0");
  ASSERT_TRUE(write_connector_registry(services_.file_io(), root(), r));
  EXPECT_EQ(error_of(delete_connector(services_, "ghost")), "quillet:connectorNotFound");
  EXPECT_EQ(read_connector_registry(root())->activations.count("ghost"), 1u);
}

// Names are compared byte for byte, so "Login" is not "login". The manifest rules already refuse
// capitals in capabilities, which is why no folding is needed here.
TEST(ResolvedConnectorTests, CapabilityAndOperationAreExact) {
  models::ResolvedConnector c;
  c.capabilities = {"login"};
  c.operations = {"upload"};
  EXPECT_TRUE(manifest_has_capability(c, "login"));
  EXPECT_FALSE(manifest_has_capability(c, "Login"));
  EXPECT_TRUE(manifest_has_operation(c, "upload"));
  EXPECT_FALSE(manifest_has_operation(c, "submit"));
}

}  // namespace
}  // namespace quillet::connectors
