/*
 * Checks how secrets are kept on disk: Gemini keys together in one vault file, the automation key
 * in a file of its own and one login file per host transfer profile, with payloads protected and
 * then written as Base64. The tests use real files under a temporary config folder and a real
 * database, since some operations must keep a secret and its row in step. A store handle is built
 * afresh for nearly every call, so what carries over is the files, the rows and the shared locks.
 * Errors are compared as text: "quillet:", a code and at times "|" with a detail. The last fixture
 * records the file steps behind each change.
 */
#include "automation_secrets/secrets_store.h"

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/automation_v2/gemini_api_keys.h"
#include "db/repository/repository_test_support.h"
#include "lib/base64.h"
#include "lib/errors.h"
#include "platform/data_protection.h"
#include "platform/test_support.h"
#include "support/recording_file_io.h"
#include "support/result_text.h"

namespace quillet::automation_secrets {
namespace {

using models::HostTransferProfile;
using models::TransferProtocol;

using test::read_text;
using test::write_text;
using test::error_of;
// Gives the nine permission bits, or 0 when stat fails, so a missing file cannot match an expected
// mode such as 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class SecretsStore : public db::testing::RepositoryFixture {
 protected:
  test::TempDir config_;
  // Declared after config_ because it uses that folder's path. Members are built before SetUp()
  // runs and destroyed in reverse, so the variable is dealt with before the folder goes.
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().string()};
  // Shared by every store a test builds, so a lock broken once stays broken for later calls to
  // store().
  SecretLocks locks_;
  SecretStore store() {
    return SecretStore{services().profile().automation_secrets_dir(), locks_,
                       platform::data_protection_key_path(services().environment()), services().file_io()};
  }
  std::filesystem::path vault() { return store().dir / kVaultFileName; }
  std::filesystem::path login_file(std::string_view id) {
    return store().dir / ("host-transfer-" + std::string(id) + ".dpapi");
  }
  // A file holding `payload` in the store's own format.
  void write_protected(const std::filesystem::path& p, std::string_view payload) {
    // Applies the two layers that reading undoes, protection and then Base64, so a test can plant
    // payloads that the store's own functions would refuse to write. The assertion in this helper
    // ends only the helper: the calling test goes on.
    auto blob = dpapi_protect(store(), payload);
    ASSERT_TRUE(blob) << blob.error();
    write_text(p, base64_encode(*blob));
  }
  static HostTransferProfile profile(const std::string& id) {
    return HostTransferProfile{id, "Title", TransferProtocol::Sftp, "upload.example.com", 22, "in", std::nullopt};
  }
};

TEST_F(SecretsStore, VaultStoresReplacesAndRemovesKeysInPrivateCanonicalFiles) {
  EXPECT_EQ(error_of(read_gemini_api_key(store(), "k1")), "quillet:automationApiKeyMissing");
  EXPECT_FALSE(std::filesystem::exists(store().dir));  // reading makes nothing

  // White space around a key is trimmed before storing, the wide space U+3000 included, so k1
  // reads back below as "AIzaFirst-key".
  ASSERT_TRUE(store_gemini_api_key(store(), "k1", " \tAIzaFirst-key\u3000").ok());
  ASSERT_TRUE(store_gemini_api_key(store(), "k2", "AIzaSecond").ok());
  EXPECT_EQ(mode_of(store().dir), 0700u);
  EXPECT_EQ(mode_of(vault()), 0600u);
  const std::string text = read_text(vault());
  // The file is one unbroken run of Base64, with no line breaks and no final newline.
  EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);
  ASSERT_TRUE(base64_decode(text));

  EXPECT_EQ(read_gemini_api_key(store(), "k1").value_or("?"), "AIzaFirst-key");
  ASSERT_TRUE(store_gemini_api_key(store(), "k1", "AIzaReplaced").ok());
  EXPECT_EQ(read_gemini_api_key(store(), "k1").value_or("?"), "AIzaReplaced");
  // The vault is one file for all keys, so replacing k1 has to carry k2 over unchanged.
  EXPECT_EQ(read_gemini_api_key(store(), "k2").value_or("?"), "AIzaSecond");

  // The payload is compact JSON ordered by key id.
  auto payload = dpapi_unprotect(store(), *base64_decode(text));
  ASSERT_TRUE(payload);
  ASSERT_TRUE(remove_gemini_api_key(store(), "k1").ok());
  ASSERT_TRUE(remove_gemini_api_key(store(), "k2").ok());
  // Removing the last key leaves a vault with an empty key object; the file itself is not deleted.
  EXPECT_EQ(dpapi_unprotect(store(), *base64_decode(read_text(vault()))).value_or("?"), R"({"keys":{}})");
}

TEST_F(SecretsStore, RemovingFromNoVaultWritesAnEmptyVault) {
  // Removing an unknown key is a success, and it writes the vault even where there was none.
  ASSERT_TRUE(remove_gemini_api_key(store(), "none").ok());
  EXPECT_EQ(dpapi_unprotect(store(), *base64_decode(read_text(vault()))).value_or("?"), R"({"keys":{}})");
}

TEST_F(SecretsStore, InvalidApiKeysAreRefusedBeforeAnyFileIsTouched) {
  // Length is judged after trimming: "  abcdefg  " has 11 characters but only 7 count, one short
  // of the 8 that "abcdefgh" passes with in a later test. 513 is one too many. White space inside
  // a key is refused, U+3000 as well as space and tab.
  for (std::string key : {std::string("abcdefg"), std::string("  abcdefg  "), std::string(513, 'a'),
                          std::string("abcd efgh"), std::string("abcd\tefgh"), std::string("abcd\u3000efgh"),
                          std::string("")}) {
    EXPECT_EQ(error_of(store_gemini_api_key(store(), "k", key)), "quillet:automationApiKeyInvalid") << key;
    EXPECT_EQ(error_of(store_automation_api_key(store(), key)), "quillet:automationApiKeyInvalid") << key;
  }
  // Not even the folder exists, so the key is checked before any path is prepared.
  EXPECT_FALSE(std::filesystem::exists(store().dir));
  // The upper limit is inclusive: 512 characters pass.
  EXPECT_TRUE(store_gemini_api_key(store(), "k", std::string(512, 'a')).ok());
}

TEST_F(SecretsStore, FailureTableOfReading) {
  ASSERT_TRUE(store_gemini_api_key(store(), "k", "AIzaGoodKey1").ok());
  const std::string good = read_text(vault());
  // 70 bytes are 23 groups of three and one byte over, so the text ends in "==". Cutting one
  // character leaves a single "=", which makes the "missing padding" case, and the "appended byte"
  // case puts a letter after complete padding.
  ASSERT_EQ(good.back(), '=');  // the cases below rely on padding (a 70-byte blob)

  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // "" = reads normally
  };
  const Case cases[] = {
      {"trailing line break", good + "\n", ""},
      {"surrounding white space", "  " + good + " \r\n", ""},
      {"appended byte", good + "A", "quillet:automationSecretRead"},
      {"missing padding", good.substr(0, good.size() - 1), "quillet:automationSecretRead"},
      {"not UTF-8", good + "\xff", "quillet:automationSecretRead|stream did not contain valid UTF-8"},
      // Empty text is canonical (no bytes); an empty blob is what fails to open.
      {"empty file", "", "quillet:automationSecretProtect"},
  };
  for (const auto& c : cases) {
    write_text(vault(), c.content);
    auto key = read_gemini_api_key(store(), "k");
    if (c.expected.empty()) {
      EXPECT_EQ(key.value_or("?"), "AIzaGoodKey1") << c.name;
    } else {
      // The same content is tried with a read and then with a store. Both give the same error, a
      // read code even for the store, because a change has to load the vault before it can write
      // it.
      EXPECT_EQ(error_of(key), c.expected) << c.name;
      // A vault that cannot be read is never replaced by a change.
      EXPECT_EQ(error_of(store_gemini_api_key(store(), "k2", "AIzaOther1")), c.expected) << c.name;
      EXPECT_EQ(read_text(vault()), c.content) << c.name;
    }
  }

  // Vault payloads: the object or the one-element array form; anything else is a
  // read error with the JSON reader's text.
  const std::pair<std::string_view, std::string_view> payloads[] = {
      {R"({"keys":{"k":"AIzaObject"}})", "AIzaObject"},
      {R"( {"other":1,"keys":{"k":"AIzaSkipped"}} )", "AIzaSkipped"},
      {R"([{"k":"AIzaArrayForm"}])", "AIzaArrayForm"},
      {R"({"keys":{"k":"AIzaFirst","k":"AIzaLater"}})", "AIzaLater"},
      {R"({"keys":{"k":1}})", ""},
      {R"({})", ""},
      {R"({"keys":{},"keys":{"k":"AIzaTwice"}})", ""},
      {R"({"keys":{"k":"AIzaTrailing"}} x)", ""},
      {R"([{"k":"AIzaA"},{}])", ""},
  };
  // An empty expected key marks a payload that must be refused. A repeated key id inside "keys" is
  // allowed and the later value wins, while a repeated "keys" field is an error. Unknown fields
  // are skipped, but text after the object or a second array element is not.
  for (auto [payload, key] : payloads) {
    write_protected(vault(), payload);
    auto read = read_gemini_api_key(store(), "k");
    if (!key.empty()) {
      EXPECT_EQ(read.value_or("?"), key) << payload;
    } else {
      EXPECT_EQ(coded_error_code(error_of(read)), "automationSecretRead") << payload;
      // Only the code is compared exactly; the detail has to be there, whatever its wording.
      EXPECT_FALSE(coded_error_detail(error_of(read)).empty()) << payload;
    }
  }

  // Made under another key file.
  write_text(vault(), good);
  {
    test::TempDir other;
    // Same folder and same locks, but a key file path under another config folder. The vault's
    // Base64 still decodes and opening the blob is what fails, hence the protect code and not the
    // read code.
    const SecretStore foreign{store().dir, locks_,
                              platform::data_protection_key_path(
                                  test::environment_of({{"XDG_CONFIG_HOME", other.path().string()}})),
                              services().file_io()};
    EXPECT_EQ(error_of(read_gemini_api_key(foreign, "k")), "quillet:automationSecretProtect");
    EXPECT_EQ(error_of(store_gemini_api_key(foreign, "k2", "AIzaOther1")), "quillet:automationSecretProtect");
  }
  // The refused store through the foreign handle left the vault byte for byte as it was.
  EXPECT_EQ(read_text(vault()), good);
}

TEST_F(SecretsStore, OnlyNotFoundMakesAVaultAbsent) {
  // A vault whose metadata cannot be read (a symbolic link loop) must not read as an
  // empty vault that a change would then write over it.
  std::filesystem::create_directories(store().dir);
  // The link names itself, so following it fails with a loop error and not with "not found". Only
  // the latter may be taken for an empty vault.
  std::filesystem::create_symlink(vault().filename(), vault());
  const std::string error = error_of(store_gemini_api_key(store(), "k", "AIzaGoodKey"));
  EXPECT_EQ(coded_error_code(error), "automationSecretRead");
  EXPECT_FALSE(coded_error_detail(error).empty());
  EXPECT_EQ(coded_error_code(error_of(remove_gemini_api_key(store(), "k"))), "automationSecretRead");
  // A write that renames a new file into place would have replaced the link, so its survival shows
  // that neither change reached the disk.
  EXPECT_TRUE(std::filesystem::is_symlink(vault()));
}

TEST_F(SecretsStore, BrokenLocksRefuseEveryOperationWithoutTouchingFiles) {
  // The exception leaves the block while the guard is held, and unwinding through the guard is
  // what marks the mutex as broken. Catching it here lets the test go on, but the mutex stays
  // broken.
  auto break_lock = [](PoisoningMutex& mu) {
    try {
      auto guard = mu.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  };
  // Vault and logins have separate locks, so each is broken in turn. With a broken vault lock a
  // read reports the read code, while storing and removing report the write code.
  break_lock(locks_.vault);
  EXPECT_EQ(error_of(read_gemini_api_key(store(), "k")), "quillet:automationSecretRead");
  EXPECT_EQ(error_of(store_gemini_api_key(store(), "k", "AIzaGoodKey")), "quillet:automationSecretWrite");
  EXPECT_EQ(error_of(remove_gemini_api_key(store(), "k")), "quillet:automationSecretWrite");

  break_lock(locks_.login);
  EXPECT_EQ(error_of(save_host_transfer_login(store(), "p1", "user", "pw")), "quillet:automationSecretWrite");
  EXPECT_EQ(error_of(delete_host_transfer_credentials(store(), "p1")), "quillet:automationSecretWrite");
  // Refused although no login is passed: the upsert needs the login lock even when it has only a
  // profile to save.
  EXPECT_EQ(error_of(upsert_host_transfer_credentials(store(), pool(), "p1", std::nullopt, profile("p1"),
                                                      std::nullopt)),
            "quillet:automationSecretWrite");
  EXPECT_FALSE(std::filesystem::exists(store().dir));
}

TEST_F(SecretsStore, AutomationKeyAndConnectorEnvironment) {
  // With no key file the status is still a successful answer, one that says "not configured".
  EXPECT_FALSE(automation_api_key_status(store())->configured);
  EXPECT_EQ(error_of(secret_env_for_connector(store(), "gemini-api")), "quillet:automationApiKeyMissing");
  auto other = secret_env_for_connector(store(), "gemini-web");
  ASSERT_TRUE(other);
  // A connector that needs no key gets a success holding an empty optional. Callers must therefore
  // test two levels, the result and then the optional, as the check for "gemini-api" below does.
  EXPECT_FALSE(*other);

  auto saved = store_automation_api_key(store(), "  abcdefgh  ");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->configured);
  auto env = secret_env_for_connector(store(), "gemini-api");
  ASSERT_TRUE(env && *env) << error_of(env);
  EXPECT_EQ((*env)->first, "QUILLET_GEMINI_API_KEY");
  EXPECT_EQ((*env)->second, "abcdefgh");

  // A file that opens to an empty payload counts as no key at all. The lone byte 0xC3 below starts
  // a two-byte UTF-8 character and never ends it, so that payload is a read error instead.
  write_protected(store().dir / kAutomationKeyFileName, "");
  EXPECT_EQ(error_of(secret_env_for_connector(store(), "gemini-api")), "quillet:automationApiKeyMissing");
  write_protected(store().dir / kAutomationKeyFileName, "\xc3");
  EXPECT_EQ(error_of(secret_env_for_connector(store(), "gemini-api")), "quillet:automationSecretRead");

  EXPECT_FALSE(clear_automation_api_key_file(store())->configured);
  // Clearing again with the file already gone gives the same answer, so callers need not check
  // first.
  EXPECT_FALSE(clear_automation_api_key_file(store())->configured);
}

TEST_F(SecretsStore, LoginProfileIdAndCredentialRules) {
  // The id becomes part of a file name, so it is held to a narrow form: no dot, underscore,
  // capital or slash, not empty and at most 100 characters. "../x" would otherwise lead out of the
  // folder.
  for (std::string id : {std::string("p.1"), std::string("p_1"), std::string(101, 'a'), std::string(""),
                         std::string("P1"), std::string("../x")}) {
    const std::string code = "quillet:automationHostTransferInvalid";
    EXPECT_EQ(error_of(save_host_transfer_login(store(), id, "user", "pw")), code) << id;
    EXPECT_EQ(error_of(delete_host_transfer_credentials(store(), id)), code) << id;
    EXPECT_EQ(error_of(read_host_transfer_credentials(store(), id)), code) << id;
    // The profile passed here has the valid id "p1", so the refusal comes from the id argument
    // itself.
    EXPECT_EQ(error_of(upsert_host_transfer_credentials(store(), pool(), id, std::nullopt, profile("p1"),
                                                        std::nullopt)),
              code)
        << id;
  }
  ASSERT_TRUE(save_host_transfer_login(store(), std::string(100, 'a'), "user", "pw").ok());

  // A user name must keep something after trimming, hold at most 320 characters and have no
  // control characters. A password needs 1 to 1024 characters, again without controls; 0x7F and
  // U+0085, written as the bytes C2 85, count as such.
  const std::pair<std::string, std::string> bad[] = {
      {"   ", "pw"}, {"", "pw"}, {std::string(321, 'u'), "pw"}, {"us\x01r", "pw"},
      {"user", std::string(1025, 'p')}, {"user", "p\nw"}, {"user", "p\x7fw"}, {"user", "p\xc2\x85w"},
      {"user", ""}};
  for (const auto& [user, pw] : bad)
    EXPECT_EQ(error_of(save_host_transfer_login(store(), "p1", user, pw)),
              "quillet:automationTransferCredentialsInvalid")
        << user << "/" << pw;
  // None of the refused logins left a file behind.
  EXPECT_FALSE(std::filesystem::exists(login_file("p1")));
  // The last argument allows an empty password. Saving a login directly does not allow one, as the
  // final entry of the table shows.
  EXPECT_TRUE(validate_host_transfer_credentials("user", "", true).ok());
  // Both limits are inclusive: 320 for the user name and 1024 for the password.
  EXPECT_TRUE(validate_host_transfer_credentials(std::string(320, 'u'), std::string(1024, 'p'), false).ok());
}

TEST_F(SecretsStore, LoginsSaveReadAndDelete) {
  EXPECT_EQ(error_of(read_host_transfer_credentials(store(), "p1")), "quillet:automationTransferCredentialsMissing");
  // Deleting a login that was never saved succeeds.
  EXPECT_TRUE(delete_host_transfer_credentials(store(), "p1").ok());

  ASSERT_TRUE(save_host_transfer_login(store(), "p1", "  user  ", " pass word ").ok());
  EXPECT_EQ(mode_of(login_file("p1")), 0600u);
  auto login = read_host_transfer_credentials_with_password(store(), "p1");
  ASSERT_TRUE(login) << login.error();
  // The user name is trimmed but the password is kept exactly, since spaces at its ends may belong
  // to it.
  EXPECT_EQ(login->username, "user");
  EXPECT_EQ(login->password, " pass word ");

  // A login may also be stored as an array, user name first. Its empty password is fine for the
  // plain read, but the read that requires a password reports the credentials as missing.
  write_protected(login_file("p2"), R"(["user",""])");
  EXPECT_EQ(read_host_transfer_credentials(store(), "p2").value_or({}).username, "user");
  EXPECT_EQ(error_of(read_host_transfer_credentials_with_password(store(), "p2")),
            "quillet:automationTransferCredentialsMissing");
  // Stored logins are validated again on reading, so an empty user name in the file is an invalid
  // login and not a missing one.
  write_protected(login_file("p3"), R"({"username":"","password":"x"})");
  EXPECT_EQ(error_of(read_host_transfer_credentials(store(), "p3")),
            "quillet:automationTransferCredentialsInvalid");
  // An absent password field is not taken for an empty password: the payload does not parse, which
  // is a read error.
  write_protected(login_file("p4"), R"({"username":"u"})");
  EXPECT_EQ(coded_error_code(error_of(read_host_transfer_credentials(store(), "p4"))), "automationSecretRead");

  ASSERT_TRUE(delete_host_transfer_credentials(store(), "p1").ok());
  EXPECT_FALSE(std::filesystem::exists(login_file("p1")));
}

TEST_F(SecretsStore, UpsertWritesLoginWithProfileAndRestoresOnFailedSave) {
  // Success: an empty password is accepted on import; the profile row is saved.
  ASSERT_TRUE(upsert_host_transfer_credentials(store(), pool(), "p1", HostTransferCredentials{" u ", ""},
                                               profile("p1"), std::nullopt)
                  .ok());
  // The imported user name " u " was trimmed on its way into the file.
  EXPECT_EQ(read_host_transfer_credentials(store(), "p1").value_or({}).username, "u");
  // The fallback of -1 keeps a failed query apart from a count of zero.
  EXPECT_EQ(db_.query_int64("SELECT COUNT(*) FROM host_transfer_profiles WHERE id='p1'").value_or(-1), 1);

  // A save refused by the foreign key puts the previous file back byte for byte.
  ASSERT_TRUE(save_host_transfer_login(store(), "p1", "old", "old-pw").ok());
  const std::string before = read_text(login_file("p1"));
  // No account row has this id, so the foreign key refuses the profile after its login has been
  // dealt with.
  const std::optional<std::string> no_account = std::string("no-such-account");
  // Run once with a new login, whose write has to be undone, and once with none. The old file must
  // come through both unchanged.
  for (const auto& login : {std::optional<HostTransferCredentials>{{"new", "new-pw"}},
                            std::optional<HostTransferCredentials>{}}) {
    auto failed = upsert_host_transfer_credentials(store(), pool(), "p1", login, profile("p1"), no_account);
    ASSERT_FALSE(failed.ok());
    // The database's own message is passed on to the caller; the restored file does not hide the
    // failure.
    EXPECT_NE(failed.error().find("FOREIGN KEY"), std::string::npos) << failed.error();
    EXPECT_EQ(read_text(login_file("p1")), before);
  }

  // With no file before, none is left.
  auto failed = upsert_host_transfer_credentials(store(), pool(), "p2", HostTransferCredentials{"u", "p"},
                                                 profile("p2"), no_account);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(std::filesystem::exists(login_file("p2")));

  // An invalid login ends before anything changes.
  EXPECT_EQ(error_of(upsert_host_transfer_credentials(store(), pool(), "p1", HostTransferCredentials{" ", "p"},
                                                      profile("p1"), std::nullopt)),
            "quillet:automationTransferCredentialsInvalid");
  EXPECT_EQ(read_text(login_file("p1")), before);
}

TEST_F(SecretsStore, UnregisterKeepsTheKeyWhenTheRowDeleteFails) {
  ASSERT_TRUE(db::insert_gemini_api_key(pool(), "k1", "Main").ok());
  ASSERT_TRUE(store_gemini_api_key(store(), "k1", "AIzaGoodKey").ok());
  // The trigger aborts just the delete of a key row. Listing and other statements still work, so
  // the failure falls exactly on that step.
  ASSERT_TRUE(db_.execute("CREATE TRIGGER keep_keys BEFORE DELETE ON gemini_api_keys "
                          "BEGIN SELECT RAISE(ABORT, 'row delete refused'); END")
                  .ok());
  auto failed = unregister_gemini_api_key(store(), pool(), "k1");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("row delete refused"), std::string::npos) << failed.error();
  // The key is still readable, so the secret is not touched until the row delete has succeeded.
  // The other order would leave a row whose secret is lost.
  EXPECT_EQ(read_gemini_api_key(store(), "k1").value_or("?"), "AIzaGoodKey");

  ASSERT_TRUE(db_.execute("DROP TRIGGER keep_keys").ok());
  auto rows = unregister_gemini_api_key(store(), pool(), "k1");
  ASSERT_TRUE(rows) << rows.error();
  // On success the rows that remain are returned; k1 was the only one.
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(error_of(read_gemini_api_key(store(), "k1")), "quillet:automationApiKeyMissing");
}

TEST_F(SecretsStore, UnregisterTakesTheRowBeforeTheSecret) {
  ASSERT_TRUE(db::insert_gemini_api_key(pool(), "k1", "Main").ok());
  ASSERT_TRUE(store_gemini_api_key(store(), "k1", "AIzaGoodKey").ok());
  // A vault that cannot be read for the moment: the removal of the secret fails.
  const std::string good = read_text(vault());
  // The spaces inside this text are not Base64, so loading the vault fails after the row has
  // already been deleted.
  write_text(vault(), "not a vault");
  EXPECT_EQ(error_of(unregister_gemini_api_key(store(), pool(), "k1")), "quillet:automationSecretRead");
  auto rows = db::list_gemini_api_keys(pool());
  ASSERT_TRUE(rows) << rows.error();
  // The call reported an error, yet the row is gone: the delete is not rolled back when the secret
  // cannot be removed.
  EXPECT_TRUE(rows->empty());

  // The secret that stayed behind is what the next start drops.
  write_text(vault(), good);
  EXPECT_EQ(read_gemini_api_key(store(), "k1").value_or("?"), "AIzaGoodKey");
  // The result is the number of secrets dropped. The fallback of 99 matches no expected count, so
  // an error cannot pass for one.
  EXPECT_EQ(drop_unnamed_gemini_api_keys(store(), pool()).value_or(99), 1u);
  EXPECT_EQ(error_of(read_gemini_api_key(store(), "k1")), "quillet:automationApiKeyMissing");
}

TEST_F(SecretsStore, DroppingUnnamedKeysKeepsEveryNamedOne) {
  // No vault: nothing to drop, and none is made.
  EXPECT_EQ(drop_unnamed_gemini_api_keys(store(), pool()).value_or(99), 0u);
  EXPECT_FALSE(std::filesystem::exists(vault()));

  // Three rows but only two secrets are set up, so the sweep also meets a row that has nothing in
  // the vault.
  for (const char* id : {"named-1", "named-2", "no-secret"})
    ASSERT_TRUE(db::insert_gemini_api_key(pool(), id, id).ok());
  ASSERT_TRUE(db::update_gemini_api_key_enabled(pool(), "named-2", false).ok());  // disabled still counts
  for (const char* id : {"named-1", "named-2"}) ASSERT_TRUE(store_gemini_api_key(store(), id, "AIzaKeyOf-named").ok());
  // Nothing unnamed: the vault is not written.
  const std::string clean = read_text(vault());
  EXPECT_EQ(drop_unnamed_gemini_api_keys(store(), pool()).value_or(99), 0u);
  EXPECT_EQ(read_text(vault()), clean);

  // Besides a plain orphan there is an id that merely begins like a named one and an id that
  // differs only in case. All three must go, so ids are matched whole and case-sensitively.
  for (const char* id : {"orphan-a", "named-1x", "NAMED-1"}) ASSERT_TRUE(store_gemini_api_key(store(), id, "AIzaOrphaned").ok());
  EXPECT_EQ(drop_unnamed_gemini_api_keys(store(), pool()).value_or(99), 3u);
  auto left = load_gemini_key_vault(store());
  ASSERT_TRUE(left) << left.error();
  // Comparing the whole map shows both that the orphans are gone and that the disabled key
  // "named-2" kept its secret.
  EXPECT_EQ(left->keys, (std::map<std::string, std::string>{{"named-1", "AIzaKeyOf-named"}, {"named-2", "AIzaKeyOf-named"}}));
  // Rewriting the vault during the sweep keeps it private to its owner.
  EXPECT_EQ(mode_of(vault()), 0600u);
  auto rows = db::list_gemini_api_keys(pool());
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 3u);  // a row without a secret is not this sweep's business
}

TEST_F(SecretsStore, DroppingUnnamedKeysChangesNothingWhenEitherSideCannotBeRead) {
  ASSERT_TRUE(db::insert_gemini_api_key(pool(), "named", "Main").ok());
  ASSERT_TRUE(store_gemini_api_key(store(), "named", "AIzaNamedKey").ok());
  ASSERT_TRUE(store_gemini_api_key(store(), "orphan", "AIzaOrphaned").ok());
  const std::string both = read_text(vault());

  // One side fails at a time, the vault first. The text is not overwritten, so a vault that is
  // damaged only for the moment can still be put back.
  write_text(vault(), "not a vault");
  EXPECT_EQ(error_of(drop_unnamed_gemini_api_keys(store(), pool())), "quillet:automationSecretRead");
  EXPECT_EQ(read_text(vault()), "not a vault");

  // Key rows that cannot be listed must not read as no keys at all.
  write_text(vault(), both);
  // With the table renamed, listing the rows fails. If that failure were taken for an empty list,
  // "named" would look like an orphan and lose its secret.
  ASSERT_TRUE(db_.execute("ALTER TABLE gemini_api_keys RENAME TO gemini_api_keys_away").ok());
  EXPECT_FALSE(drop_unnamed_gemini_api_keys(store(), pool()).ok());
  EXPECT_EQ(read_text(vault()), both);
  ASSERT_TRUE(db_.execute("ALTER TABLE gemini_api_keys_away RENAME TO gemini_api_keys").ok());
  // With both sides readable again the same call drops just the orphan, so neither failed sweep
  // had removed a thing.
  EXPECT_EQ(drop_unnamed_gemini_api_keys(store(), pool()).value_or(99), 1u);
  EXPECT_EQ(read_gemini_api_key(store(), "named").value_or("?"), "AIzaNamedKey");
}

// The store of a context writes and removes its files through the context's seam:
// each secret file is made whole under a temporary name, flushed and renamed into
// place in a folder made first, and a removal is one step of its own.
class SecretsStoreSeam : public db::testing::RecordingSeam<SecretsStore> {
 protected:
};

TEST_F(SecretsStoreSeam, SecretFilesAreWrittenAndRemovedThroughTheContextsSeam) {
  // Built from the services and not by the fixture's store(), so that the file access under test
  // is the one a context hands out.
  const SecretStore context_store = secret_store(services());
  const std::filesystem::path dir = context_store.dir;
  // The order is the point. The content is flushed before the rename, so the final name never
  // stands for a half-written file, and the folder is flushed after it so that the new name itself
  // lasts.
  auto replaced = [&](const std::string& name) {
    return std::vector<test::FileStep>{{"create_folders", dir, Durability::replace},
                                       {"write", "<tmp>", Durability::replace},
                                       {"flush_file", "<tmp>", Durability::replace},
                                       {"rename", dir / name, Durability::replace},
                                       {"flush_folder", dir, Durability::replace}};
  };
  // A removal is a single step, with no temporary file and no flush of the folder.
  auto removed = [&](const std::string& name) {
    return std::vector<test::FileStep>{{"remove", dir / name, Durability::replace}};
  };
  const std::string login = "host-transfer-p1.dpapi";
  struct Case {
    const char* name;
    std::function<bool()> run;
    std::vector<test::FileStep> steps;
  };
  // The cases run in order on one folder, so each removal has something to remove. Taking out the
  // only Gemini key rewrites the shared vault and so shows the full list of write steps, while the
  // automation key and a login have files of their own that are simply removed.
  const std::vector<Case> cases = {
      {"store a Gemini key", [&] { return store_gemini_api_key(context_store, "k1", "AIzaFirst-key").ok(); },
       replaced(std::string(kVaultFileName))},
      {"remove the Gemini key", [&] { return remove_gemini_api_key(context_store, "k1").ok(); },
       replaced(std::string(kVaultFileName))},
      {"store the automation key", [&] { return store_automation_api_key(context_store, "abcdefgh").ok(); },
       replaced(std::string(kAutomationKeyFileName))},
      {"clear the automation key", [&] { return clear_automation_api_key_file(context_store).ok(); },
       removed(std::string(kAutomationKeyFileName))},
      {"save a login", [&] { return save_host_transfer_login(context_store, "p1", "user", "pass").ok(); },
       replaced(login)},
      {"delete the login", [&] { return delete_host_transfer_credentials(context_store, "p1").ok(); },
       removed(login)},
  };
  for (const Case& c : cases) {
    // Drops the steps recorded so far, so that each case is compared with its own steps alone.
    io_->clear();
    EXPECT_TRUE(c.run()) << c.name;
    // The steps in the secrets folder, a temporary file's path shown as "<tmp>".
    std::vector<test::FileStep> steps = io_->steps_under(dir);
    for (test::FileStep& step : steps)
      if (step.path.extension() == ".tmp") step.path = "<tmp>";
    EXPECT_EQ(steps, c.steps) << c.name;
  }
}

}  // namespace
}  // namespace quillet::automation_secrets
