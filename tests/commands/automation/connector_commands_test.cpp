// The connector package commands as the front end reaches them: the real program
// over its standard streams, on a fresh profile.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "connectors/package_fixture.h"
#include "lib/json/parse.h"
#include "support/build_paths.h"
#include "support/child.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// One program process answers all eight calls, so their order matters: each step builds on the
// state the earlier ones left in the profile. Only one version is ever installed, which is why the
// rollback has nothing to return to, and the delete empties the list before the last install.
TEST(ConnectorCommands, InstallListActivateOverTheBridge) {
  testing::TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const fs::path zip = dir.path() / "demo.zip";
  const fs::path bad = dir.path() / "bad.zip";
  // The second archive holds a main.mjs but no connector.json, which is the cause the second
  // call's error must name.
  connectors::test::write_zips({connectors::test::package_archive(zip, "demo", "1.0.0"),
                                {bad, {connectors::test::ZipEntry("main.mjs", "x")}}});
  testing::Child q(QUILLET_BINARY, {}, {{"QUILLET_DATA_DIR", profile.string()}});
  ASSERT_TRUE(q.started());
  // Quoted by hand with no escaping, so this is valid JSON only while the temporary path holds no
  // quote or backslash.
  const std::string zip_json = "\"" + zip.string() + "\"";

  const std::string inspected = q.call(1, "inspect_automation_connector_package", "{\"packagePath\":" + zip_json + "}");
  EXPECT_NE(inspected.find(R"("id":"demo","title":"Connector demo","kind":"metadata","destinationId":null,)"
                           R"("version":"1.0.0","minAppVersion":"0.1.0","compatible":true,"protocolVersion":1,)"
                           R"("runtime":"node","operations":[]}})"),
            std::string::npos)
      << inspected;
  EXPECT_EQ(q.call(2, "inspect_automation_connector_package", "{\"packagePath\":\"" + bad.string() + "\"}"),
            R"({"id":2,"err":"quillet:connectorPackageInvalid|connector.json missing"})");

  const std::string installed = q.call(3, "install_automation_connector", "{\"request\":{\"packagePath\":" + zip_json + "}}");
  EXPECT_NE(installed.find(R"("integrityValid":true,"usable":true,"active":true)"), std::string::npos) << installed;
  const fs::path version = profile / "automation/connectors/demo/versions/1.0.0";
  EXPECT_TRUE(fs::is_regular_file(version / "lib/util.mjs"));
  EXPECT_TRUE(fs::is_regular_file(version / ".quillet-install.json"));
  // The list must equal the install reply byte for byte except for the id: `{"id":` fills indexes
  // 0 to 5, the 3 at index 6 becomes 4, and the rest follows from index 7. This works only while
  // both ids have one digit.
  EXPECT_EQ(q.call(4, "list_automation_connectors"), installed.substr(0, 6) + "4" + installed.substr(7));
  const std::string activated = q.call(5, "activate_automation_connector", R"({"connectorId":"demo","version":"1.0.0"})");
  // The install already made 1.0.0 active; activating it again must not record it as its own
  // rollback version.
  EXPECT_NE(activated.find(R"("activeVersion":"1.0.0","rollbackVersion":null)"), std::string::npos) << activated;
  EXPECT_EQ(q.call(6, "rollback_automation_connector", R"({"connectorId":"demo"})"),
            R"({"id":6,"err":"quillet:connectorNoRollback"})");
  const std::string deleted = q.call(7, "delete_automation_connector", R"({"connectorId":"demo"})");
  EXPECT_NE(deleted.find(R"("connectors":[])"), std::string::npos) << deleted;
  // The connector's whole folder must go, not just its version folder.
  EXPECT_FALSE(fs::exists(profile / "automation/connectors/demo"));
  // The request as the array of its one field installs alike.
  const std::string again = q.call(8, "install_automation_connector", "{\"request\":[" + zip_json + "]}");
  EXPECT_NE(again.find(R"("integrityValid":true,"usable":true,"active":true)"), std::string::npos) << again;
  // The program leaves when its input ends, so this must come before the wait.
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
