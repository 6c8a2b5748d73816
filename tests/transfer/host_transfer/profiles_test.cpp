/*
 * Checks how transfer profiles and their logins are stored, viewed, linked to accounts and
 * deleted, using the repository fixture's database and a secret store. Profile rows go through
 * pool() and passwords through store(), and most calls here take both because a view combines the
 * two. Upserting, saving or erasing a login and removing a profile each return the list of views,
 * so the tests read the effect from the return value. Refusals are compared by their exact error
 * code.
 */
#include "transfer/host_transfer/profiles.h"

#include <gtest/gtest.h>

#include <string>

#include "db/destination_accounts/stock_accounts.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/codec.h"
#include "platform/data_protection.h"
#include "platform/test_support.h"
#include "support/result_text.h"

namespace quillet::transfer::host_transfer {
namespace {

using automation_secrets::SecretLocks;
using automation_secrets::SecretStore;
using db::testing::exec_ok;
using db::testing::ok;
using models::HostTransferProfileInput;
using test::error_of;

const std::string kEmptyDigestKey = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";  // SHA-256 of nothing

class HostTransferProfiles : public db::testing::RepositoryFixture {
 protected:
  // Declared before xdg_, whose initialiser reads its path; destruction runs the other way, so
  // xdg_ goes while the folder still exists.
  test::TempDir config_;
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().string()};
  SecretLocks locks_;
  // Builds a new SecretStore on each call over the same directory, key path and locks_, so no test
  // depends on one store object living from saving a password to reading it.
  SecretStore store() {
    return SecretStore{services().profile().automation_secrets_dir(), locks_,
                       platform::data_protection_key_path(services().environment()), services().file_io()};
  }
  // Without the seeded agency profiles, so that a list shows what the test made.
  void SetUp() override {
    // The deletes follow the base SetUp so that rows it put in go too. Tests that compare list
    // sizes or fill the table to its limit need it to start empty.
    RepositoryFixture::SetUp();
    exec_ok(db_, "DELETE FROM stock_account_integrations; DELETE FROM host_transfer_profiles");
  }

  // The port stays 21 for every protocol; the tests using this helper do not depend on it
  // matching.
  static HostTransferProfileInput input(std::string id, std::string protocol = "ftp",
                                        std::optional<std::string> key = std::nullopt) {
    return {std::move(id), "Uploads", std::move(protocol), "upload.example.com", 21, "", std::move(key),
            std::nullopt};
  }
  // An account counts as archived when its last field holds a time, separately from `enabled`; "t"
  // merely fills the time columns.
  void add_account(const std::string& id, bool enabled, bool archived) {
    ok(db::insert_stock_account(pool(), {id, "shutterstock", "Main", std::nullopt, enabled, false, "t", "t",
                                         archived ? std::optional<std::string>("t") : std::nullopt}));
  }
};

TEST_F(HostTransferProfiles, UpsertStoresTheNormalisedProfileAndViewsNeverCarryThePassword) {
  // The key is well formed, so the FTP profile is accepted, yet the view below shows hostKeySha256
  // as null.
  HostTransferProfileInput in{" My-FTP ", " Uploads ", "ftp", "FTP.Example.COM..", 21, "/up/2024/", kEmptyDigestKey,
                              std::nullopt};
  ProfileViews views = ok(upsert_host_transfer_profile(pool(), store(), in));
  // Comparing the whole JSON text also catches a member added to the view by accident.
  EXPECT_EQ(json::to_json(views),
            R"([{"id":"my-ftp","title":"Uploads","protocol":"ftp","host":"ftp.example.com","port":21,)"
            R"("remoteDirectory":"up/2024","hostKeySha256":null,"configured":false,"credentialUsername":null,)"
            R"("credentialPasswordSaved":false,"linkedAccountId":null,"linkedDestinationId":null}])");
  // Lookups are exact.
  EXPECT_EQ(error_of(find_host_transfer_profile(pool(), "My-FTP")), "quillet:automationHostTransferInvalid");

  // The user name is trimmed, while the password comes back below with its blank intact.
  views = ok(store_host_transfer_credentials(pool(), store(), "my-ftp", " uploader ", "s3cret pw"));
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].configured);
  EXPECT_EQ(views[0].credential_username, "uploader");
  // Looks for the first part of the password alone, so a shortened copy would be found as well.
  EXPECT_EQ(json::to_json(views).find("s3cret"), std::string::npos);
  EXPECT_EQ(ok(read_host_transfer_password(pool(), store(), "my-ftp")), "s3cret pw");
  EXPECT_EQ(error_of(store_host_transfer_credentials(pool(), store(), "my-ftp", "  ", "pw")),
            "quillet:automationTransferCredentialsInvalid");
  EXPECT_EQ(error_of(store_host_transfer_credentials(pool(), store(), "nobody", "u", "pw")),
            "quillet:automationHostTransferInvalid");

  // Only the login goes: the profile is still listed, no longer configured and without a user
  // name.
  views = ok(erase_host_transfer_credentials(pool(), store(), "my-ftp"));
  EXPECT_FALSE(views[0].configured);
  EXPECT_EQ(views[0].credential_username, std::nullopt);
  ok(erase_host_transfer_credentials(pool(), store(), "my-ftp"));  // nothing stored is fine
  EXPECT_EQ(error_of(read_host_transfer_password(pool(), store(), "my-ftp")),
            "quillet:automationTransferCredentialsMissing");
}

TEST_F(HostTransferProfiles, RefusesAnUnpaddedKeyForEveryProtocol) {
  // Dropping the "=" leaves 43 characters. FTP and FTPS refuse it too, although they would not
  // keep even a good key.
  for (const char* protocol : {"ftp", "ftps-explicit", "sftp"})
    EXPECT_EQ(error_of(upsert_host_transfer_profile(pool(), store(), input("p", protocol, kEmptyDigestKey.substr(0, 43)))),
              "quillet:automationHostTransferInvalid")
        << protocol;
  EXPECT_TRUE(ok(list_host_transfer_profile_views(pool(), store())).empty());
}

TEST_F(HostTransferProfiles, SftpKeyStaysWithItsServerAndMakesTheProfileConfigured) {
  // An SFTP profile needs both a host key and a login to be configured, whereas the FTP one above
  // needed only the login.
  ok(upsert_host_transfer_profile(pool(), store(), input("s", "sftp", kEmptyDigestKey)));
  ok(store_host_transfer_credentials(pool(), store(), "s", "u", "pw"));
  EXPECT_TRUE(ok(host_transfer_profile_configured(pool(), store(), "s")));
  // Another host with the old fingerprint sent back: the key is not carried over.
  HostTransferProfileInput moved = input("s", "sftp", kEmptyDigestKey);
  moved.host = "other.example.com";
  ProfileViews views = ok(upsert_host_transfer_profile(pool(), store(), moved));
  EXPECT_EQ(views[0].profile.host_key_sha256, std::nullopt);
  EXPECT_FALSE(views[0].configured);
  EXPECT_EQ(error_of(host_transfer_profile_configured(pool(), store(), "S")), "quillet:automationHostTransferInvalid");
}

TEST_F(HostTransferProfiles, AHundredProfilesAtMost) {
  // Writes p001 to p100 straight into the table: the recursion starts at 1 and adds one while i is
  // below 100. That fills the list exactly to its limit.
  exec_ok(db_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<100) "
               "INSERT INTO host_transfer_profiles(id,title,protocol,host,port,remote_directory,created_at_utc,"
               "updated_at_utc) SELECT printf('p%03d', i),'P','ftp','h',21,'','t','t' FROM n");
  EXPECT_EQ(error_of(upsert_host_transfer_profile(pool(), store(), input("new"))),
            "quillet:automationHostTransferInvalid");
  // Updating an existing id adds no row, so it succeeds even when the list is full.
  ProfileViews views = ok(upsert_host_transfer_profile(pool(), store(), input("p050")));
  ASSERT_EQ(views.size(), 100u);
  // p050 is the fiftieth of the zero-padded ids, hence index 49.
  EXPECT_EQ(views[49].profile.host, "upload.example.com");
}

TEST_F(HostTransferProfiles, LinkedAccountMustBeUsable) {
  // This account is disabled as well as archived, so the code expected below shows that the
  // archived state is reported first.
  add_account("archived", false, true);
  add_account("disabled", false, false);
  add_account("usable", true, false);
  const std::pair<const char*, const char*> refused[] = {{"missing", "quillet:destinationAccountNotFound"},
                                                         {"archived", "quillet:destinationAccountArchived"},
                                                         {"disabled", "quillet:destinationAccountDisabled"}};
  for (const auto& [account, code] : refused) {
    HostTransferProfileInput in = input("p");
    in.linked_account_id = account;
    EXPECT_EQ(error_of(upsert_host_transfer_profile(pool(), store(), in)), code) << account;
  }
  HostTransferProfileInput in = input("p");
  // The link is trimmed before the lookup, and linked_destination_id then comes from the account
  // itself.
  in.linked_account_id = " usable ";
  ProfileViews views = ok(upsert_host_transfer_profile(pool(), store(), in));
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].linked_account_id, "usable");
  EXPECT_EQ(views[0].linked_destination_id, "shutterstock");
  // A blank link removes it.
  in.linked_account_id = "  ";
  EXPECT_EQ(ok(upsert_host_transfer_profile(pool(), store(), in))[0].linked_account_id, std::nullopt);
}

TEST_F(HostTransferProfiles, DeleteRefusedWhileTransfersWaitThenRemovesRowAndLogin) {
  ok(upsert_host_transfer_profile(pool(), store(), input("p")));
  ok(store_host_transfer_credentials(pool(), store(), "p", "u", "pw"));
  // The waiting job is inserted directly, as no transfer has to run: a queued row naming the
  // profile is enough to block its removal.
  exec_ok(db_, "INSERT INTO direct_transfer_jobs(id,profile_id,profile_title,state,created_at_utc,updated_at_utc) "
               "VALUES('j','p','P','queued','t','t')");
  EXPECT_EQ(error_of(remove_host_transfer_profile(pool(), store(), "p")), "quillet:automationHostTransferInUse");
  EXPECT_EQ(ok(list_host_transfer_profile_views(pool(), store())).size(), 1u);

  exec_ok(db_, "UPDATE direct_transfer_jobs SET state='completed'");
  EXPECT_TRUE(ok(remove_host_transfer_profile(pool(), store(), "p")).empty());
  // The login file is named after the profile id, so it has to go together with the row.
  EXPECT_FALSE(std::filesystem::exists(store().dir / "host-transfer-p.dpapi"));
  EXPECT_EQ(error_of(remove_host_transfer_profile(pool(), store(), "p")), "quillet:automationHostTransferInvalid");
  // An id that cannot name a login file has none to remove.
  ok(upsert_host_transfer_profile(pool(), store(), input("with.dot_and_underscore")));
  EXPECT_TRUE(ok(remove_host_transfer_profile(pool(), store(), "with.dot_and_underscore")).empty());
}

}  // namespace
}  // namespace quillet::transfer::host_transfer
