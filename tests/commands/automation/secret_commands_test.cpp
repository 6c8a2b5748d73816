// The automation API key commands, and the Gemini API key secrets that a delete or a
// start leaves behind, as the front end reaches them: the real program over its
// standard streams.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "automation_secrets/secrets_store.h"
#include "lib/base64.h"
#include "lib/file_io.h"
#include "platform/data_protection.h"
#include "platform/test_support.h"
#include "support/build_paths.h"
#include "support/child.h"
#include "support/fake_http.h"
#include "support/reply_json.h"

namespace quillet {
namespace {

using testing::Child;
using test::FakeHttpServer;
using testing::TempDir;
using testing::ok_value;

TEST(SecretCommands, AutomationApiKeyOverTheBridge) {
  TempDir dir;
  const auto profile = dir.path() / "profile";
  Child q(QUILLET_BINARY, {},
          {{"QUILLET_DATA_DIR", profile.string()}, {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
  ASSERT_TRUE(q.started());
  EXPECT_EQ(q.call(1, "get_automation_api_key_status"), R"({"id":1,"ok":{"configured":false}})");
  EXPECT_EQ(q.call(2, "save_automation_api_key", R"({"apiKey":"  abcdefgh  "})"),
            R"({"id":2,"ok":{"configured":true}})");

  const std::string text = test::read_text(profile / "automation" / "secrets" / "gemini-api.dpapi");
  // One line of canonical Base64: no line break, no white space, strict decoding.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n \t"), std::string::npos);
  EXPECT_TRUE(base64_decode(text));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "config" / "quillet" / "data-protection.key"));

  EXPECT_EQ(q.call(3, "save_automation_api_key", R"({"apiKey":"abcd efgh"})"),
            R"({"id":3,"err":"quillet:automationApiKeyInvalid"})");
  EXPECT_EQ(q.call(4, "save_automation_api_key", R"({"apiKey":"abcdefg"})"),
            R"({"id":4,"err":"quillet:automationApiKeyInvalid"})");
  EXPECT_EQ(q.call(5, "get_automation_api_key_status"), R"({"id":5,"ok":{"configured":true}})");
  EXPECT_EQ(q.call(6, "clear_automation_api_key"), R"({"id":6,"ok":{"configured":false}})");
  EXPECT_EQ(q.call(7, "clear_automation_api_key"), R"({"id":7,"ok":{"configured":false}})");
  EXPECT_EQ(q.call(8, "delete_gemini_api_key", R"({"id":"no-such-key"})"), R"({"id":8,"ok":[]})");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

// A profile and key folder of its own, the program started over them, and this
// process reading and writing the same secrets as the program does.
class KeyVaultOverTheBridge : public ::testing::Test {
 protected:
  KeyVaultOverTheBridge() {
    // A check sends its request through a proxy that refuses it, so that a key
    // whose secret was read answers a transport failure and no request leaves.
    FakeHttpServer probe;
    dead_proxy_ = "http://127.0.0.1:" + std::to_string(probe.port());
  }

  std::unique_ptr<Child> start() {
    auto q = std::make_unique<Child>(
        QUILLET_BINARY, std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUILLET_DATA_DIR", profile_.string()},
                                           {"XDG_CONFIG_HOME", config_.string()},
                                           {"https_proxy", dead_proxy_},
                                           {"HTTPS_PROXY", dead_proxy_},
                                           {"no_proxy", ""},
                                           {"NO_PROXY", ""}});
    EXPECT_TRUE(q->started());
    // A first answer: the start's own work is done.
    EXPECT_EQ(q->call(0, "list_gemini_api_keys").rfind(R"({"id":0,"ok":)", 0), 0u);
    return q;
  }
  static void stop(Child& q) {
    q.close_stdin();
    EXPECT_EQ(q.wait(), 0);
  }

  // The secrets are protected under the key file the program uses.
  automation_secrets::SecretStore store() {
    return {profile_ / "automation" / "secrets", locks_,
            platform::data_protection_key_path(test::environment_of({{"XDG_CONFIG_HOME", config_.string()}})),
            io_};
  }
  std::filesystem::path vault() { return store().dir / automation_secrets::kVaultFileName; }
  std::map<std::string, std::string> vault_keys() {
    auto vault = automation_secrets::load_gemini_key_vault(store());
    EXPECT_TRUE(vault) << vault.error();
    return vault ? vault->keys : std::map<std::string, std::string>{};
  }
  // Adds a key over the bridge and gives its id.
  static std::string add_key(Child& q, int id, const std::string& label, const std::string& key) {
    json::Value rows = ok_value(q.call(id, "add_gemini_api_key",
                                       R"({"input":{"label":")" + label + R"(","apiKey":")" + key + R"("}})"));
    for (const auto& row : rows.as_array())
      if (row.find("label")->as_string() == label) return row.find("id")->as_string();
    ADD_FAILURE() << "no key labelled " << label;
    return "";
  }
  static std::string check(Child& q, int id, const std::string& key_id) {
    return q.call(id, "check_gemini_api_key", R"({"id":")" + key_id + R"("})");
  }
  static std::string missing(int id) { return R"({"id":)" + std::to_string(id) + R"(,"err":"quillet:automationApiKeyMissing"})"; }

  TempDir dir_;
  const std::filesystem::path profile_ = dir_.path() / "profile";
  const std::filesystem::path config_ = dir_.path() / "config";
  automation_secrets::SecretLocks locks_;
  RealFileIo io_;
  std::string dead_proxy_;
};

TEST_F(KeyVaultOverTheBridge, AStartDropsOnlyTheKeySecretsThatNoKeyNames) {
  std::string named;
  {
    auto q = start();
    named = add_key(*q, 1, "Main", "AIzaNamed-1");
    EXPECT_EQ(q->call(2, "save_automation_api_key", R"({"apiKey":"AIzaAutomation-1"})"),
              R"({"id":2,"ok":{"configured":true}})");
    // Before any sweep: a secret without its key is still read by a check.
    ASSERT_TRUE(automation_secrets::store_gemini_api_key(store(), "orphan-1", "AIzaOrphan-1").ok());
    const std::string orphan_check = check(*q, 3, "orphan-1");
    EXPECT_NE(orphan_check.find(R"("err":)"), std::string::npos) << orphan_check;
    EXPECT_NE(orphan_check.find("127.0.0.1"), std::string::npos) << orphan_check;
    stop(*q);
  }
  // What a program stopped inside an add or a delete leaves: secrets no row names,
  // beside a host-transfer login and the automation key in the same folder.
  ASSERT_TRUE(automation_secrets::store_gemini_api_key(store(), "orphan-2", "AIzaOrphan-2").ok());
  ASSERT_TRUE(automation_secrets::save_host_transfer_login(store(), "p1", "user", "secret-pw").ok());
  const std::string login = test::read_text(store().dir / "host-transfer-p1.dpapi");
  const std::string automation_key = test::read_text(store().dir / automation_secrets::kAutomationKeyFileName);
  ASSERT_EQ(vault_keys().size(), 3u);

  auto q = start();
  // The vault holds the named key alone, its text unchanged; the other secret files
  // are byte for byte as they were.
  EXPECT_EQ(vault_keys(), (std::map<std::string, std::string>{{named, "AIzaNamed-1"}}));
  EXPECT_EQ(test::read_text(store().dir / "host-transfer-p1.dpapi"), login);
  EXPECT_EQ(test::read_text(store().dir / automation_secrets::kAutomationKeyFileName), automation_key);
  EXPECT_EQ(q->call(1, "get_automation_api_key_status"), R"({"id":1,"ok":{"configured":true}})");

  json::Value rows = ok_value(q->call(2, "list_gemini_api_keys"));
  ASSERT_EQ(rows.as_array().size(), 1u);
  EXPECT_EQ(rows.as_array()[0].find("id")->as_string(), named);
  // The named key's secret is read (its check's request meets the refusing proxy);
  // the dropped ones are missing.
  const std::string named_check = check(*q, 3, named);
  EXPECT_NE(named_check.find(R"("err":)"), std::string::npos) << named_check;
  EXPECT_NE(named_check.find("127.0.0.1"), std::string::npos) << named_check;
  EXPECT_EQ(check(*q, 4, "orphan-1"), missing(4));
  EXPECT_EQ(check(*q, 5, "orphan-2"), missing(5));
  stop(*q);
}

TEST_F(KeyVaultOverTheBridge, ADeleteWhoseSecretCannotBeRemovedStillTakesTheKeyOffTheList) {
  std::string kept;
  std::string deleted;
  std::string good_vault;
  {
    auto q = start();
    kept = add_key(*q, 1, "Kept", "AIzaKept-1");
    deleted = add_key(*q, 2, "Deleted", "AIzaDeleted-1");
    // The vault cannot be read while the delete runs, so its secret cannot be removed.
    good_vault = test::read_text(vault());
    test::write_text(vault(), "not a vault");
    EXPECT_EQ(q->call(3, "delete_gemini_api_key", R"({"id":")" + deleted + R"("})"),
              R"({"id":3,"err":"quillet:automationSecretRead"})");
    json::Value rows = ok_value(q->call(4, "list_gemini_api_keys"));
    ASSERT_EQ(rows.as_array().size(), 1u);
    EXPECT_EQ(rows.as_array()[0].find("id")->as_string(), kept);
    stop(*q);
  }
  // Readable again by the next start: the deleted key's secret goes then.
  test::write_text(vault(), good_vault);
  ASSERT_EQ(vault_keys().size(), 2u);
  auto q = start();
  EXPECT_EQ(vault_keys(), (std::map<std::string, std::string>{{kept, "AIzaKept-1"}}));
  EXPECT_EQ(check(*q, 1, deleted), missing(1));
  EXPECT_NE(check(*q, 2, kept).find("127.0.0.1"), std::string::npos);
  stop(*q);
}

}  // namespace
}  // namespace quillet
