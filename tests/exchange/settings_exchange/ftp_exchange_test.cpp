/*
 * Covers connection profiles on their way out of and into a profile: export, validation of the
 * portable list, matching of linked accounts, and import in its merging and replacing forms. The
 * tests write local profiles and logins through the fixture, run one exchange function and compare
 * its counts, then read titles, logins and links back to see what really changed. Queued jobs are
 * inserted as rows, which is enough to make a profile count as in use. Validation and matching
 * need no stored profiles and work on lists built in the test.
 */
#include "exchange/settings_exchange/ftp_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/destination_accounts/account_integrations.h"
#include "db/job_rows.h"
#include "lib/json/codec.h"
#include "exchange/settings_exchange/exchange_test_support.h"
#include "support/result_text.h"

namespace quillet::exchange::settings_exchange {
namespace {

using testing::ExchangeFixture;
using testing::ok;
using test::error_of;

class FtpExchange : public ExchangeFixture {
 protected:
  // The row exists only to keep the profile busy; no transfer is run. The id is pasted into the
  // SQL text, so it must not contain a quote.
  void queue_direct_transfer(const std::string& profile) {
    db::testing::exec_ok(db_, "INSERT INTO direct_transfer_jobs(id,profile_id,profile_title,state,created_at_utc,updated_at_utc) "
                 "VALUES('job-" + profile + "','" + profile + "','P','queued','t','t')");
  }
  void queue_destination_job(const std::string& account) {
    db::testing::add_destination_job(db_, "dj-" + account, {.account = account});
  }
  std::string title_of(const std::string& id) {
    for (const auto& p : ok(db::load_host_transfer_profiles(pool())))
      if (p.id == id) return p.title;
    return "<none>";
  }
};

TEST_F(FtpExchange, ExportCarriesLoginsPasswordsOnRequestAndArchivedLinks) {
  add_account("a1", "shutterstock", "Main", "ext-1");
  add_profile("p1", "user", "secret", "a1");
  ok(db::mark_stock_account_archived(pool(), "a1", "t9"));
  // add_profile always stores FTP, so the SFTP profile goes through the call that writes profile
  // and login together. Its user name is set and its password empty, which the export with
  // passwords must tell apart from a real password.
  ok(automation_secrets::upsert_host_transfer_credentials(
      store(), pool(), "p2", automation_secrets::HostTransferCredentials{"other", ""},
      models::HostTransferProfile{"p2", "T-p2", models::TransferProtocol::Sftp, "h", 22, "", std::nullopt},
      std::nullopt));
  add_profile("p3");

  auto plain = ok(export_host_transfer_profiles(services(), false));
  // A missing user name, password or account is left out of the JSON, while a missing host key is
  // written as null. The archived account a1 is still described in full.
  EXPECT_EQ(json::to_json(plain),
            R"([{"id":"p1","title":"T-p1","protocol":"ftp","host":"ftp.example.com","port":21,)"
            R"("remoteDirectory":"up","hostKeySha256":null,"username":"user",)"
            R"("linkedAccount":{"id":"a1","destinationId":"shutterstock","label":"Main","externalIdentifier":"ext-1"}},)"
            R"({"id":"p2","title":"T-p2","protocol":"sftp","host":"h","port":22,"remoteDirectory":"",)"
            R"("hostKeySha256":null,"username":"other"},)"
            R"({"id":"p3","title":"T-p3","protocol":"ftp","host":"ftp.example.com","port":21,)"
            R"("remoteDirectory":"up","hostKeySha256":null}])");
  auto with = ok(export_host_transfer_profiles(services(), true));
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(with[0].password, "secret");
  EXPECT_EQ(with[1].password, std::nullopt) << "an empty stored password is left out";

  // The fixture stores this id unchecked. A single id with a dot makes the whole export fail, even
  // though the three other profiles were exported a moment ago.
  add_profile("bad.id");
  EXPECT_EQ(error_of(export_host_transfer_profiles(services(), false)), "quillet:automationHostTransferInvalid");
}

TEST_F(FtpExchange, ValidationNormalisesAndRefuses) {
  // Ids are trimmed and lowercased, and the host also loses its closing dot. An empty password
  // beside a user name is accepted, unlike a password with no user name.
  std::vector<PortableProfile> good{portable(" MixedCase ", " user ", "")};
  good[0].host = "FTP.Example.com.";
  ok(validate_ftp_exchange(good));
  EXPECT_EQ(good[0].id, "mixedcase");
  EXPECT_EQ(good[0].host, "ftp.example.com");

  struct Case {
    const char* what;
    std::vector<PortableProfile> profiles;
    const char* error;
  };
  // The copies get distinct ids, p0 to p100, so that the refusal comes from their number and not
  // from the rule against equal ids.
  std::vector<PortableProfile> many(101, portable("x"));
  for (std::size_t i = 0; i < many.size(); ++i) many[i].id = "p" + std::to_string(i);
  PortableProfile zero_port = portable("z");
  zero_port.port = 0;
  const Case cases[] = {
      {"101 profiles", many, "quillet:ftpExchangeInvalid"},
      {"ids equal after normalisation", {portable("Same"), portable(" same ")}, "quillet:ftpExchangeInvalid"},
      {"definition that does not normalise", {zero_port}, "quillet:ftpExchangeInvalid"},
      {"id with a dot", {portable("a.b")}, "quillet:automationHostTransferInvalid"},
      {"blank user name", {portable("p", "   ", "pw")}, "quillet:automationTransferCredentialsInvalid"},
      {"control character in the password", {portable("p", "u", "a\tb")},
       "quillet:automationTransferCredentialsInvalid"},
      {"password without a user name", {portable("p", std::nullopt, "pw")}, "quillet:ftpExchangeInvalid"},
  };
  // Each case is copied because validation rewrites the list it is given and the table is const.
  for (auto c : cases) EXPECT_EQ(error_of(validate_ftp_exchange(c.profiles)), c.error) << c.what;
}

TEST(FtpAccountMatch, ByIdThenByExternalIdentifierOrLabel) {
  auto acc = [](std::string id, std::string dest, std::string label, std::optional<std::string> ext,
                bool enabled = true, bool archived = false) {
    models::StockAccount a;
    a.id = std::move(id);
    a.destination_id = std::move(dest);
    a.label = std::move(label);
    a.external_identifier = std::move(ext);
    a.enabled = enabled;
    if (archived) a.archived_at_utc = "t";
    return a;
  };
  // a2 and a3 share a label, so a label alone cannot choose between them. a4 is disabled, a5 is
  // enabled but archived, and a6 repeats the label and identifier of a1 under another agency.
  const std::vector<models::StockAccount> local{
      acc("a1", "ss", "Main", "e1"),  acc("a2", "ss", "Twin", std::nullopt), acc("a3", "ss", "Twin", std::nullopt),
      acc("a4", "ss", "Off", "e4", false), acc("a5", "ss", "Old", "e5", true, true), acc("a6", "as", "Main", "e1")};
  struct Case {
    PortableAccount portable;
    std::optional<std::string> match;
  };
  const Case cases[] = {
      {{"a1", "ss", "x", "e1"}, "a1"},
      {{"a1", "ss", "x", "e9"}, std::nullopt},         // same id, other identifier: by identifier, none
      {{"zz", "ss", "x", "e1"}, "a1"},                 // by identifier
      {{"a1", "as", "Main", "e1"}, "a6"},              // only accounts of the same agency
      {{"zz", "ss", "Twin", std::nullopt}, std::nullopt},  // two labels alike
      {{"a2", "ss", "Twin", std::nullopt}, "a2"},
      {{"zz", "ss", "Main", std::nullopt}, "a1"},       // by label, whatever the local identifier
      {{"a4", "ss", "Off", "e4"}, std::nullopt},       // disabled
      {{"a5", "ss", "Old", "e5"}, std::nullopt},       // archived
  };
  for (const auto& c : cases) {
    auto m = match_portable_account(c.portable, local);
    EXPECT_EQ(m ? std::optional<std::string>(m->id) : std::nullopt, c.match) << json::to_json(c.portable);
  }
}

TEST_F(FtpExchange, MergeSkipsKnownProfilesAndReplaceGoesOnPastOneInUse) {
  add_profile("p1", "u1");
  add_profile("p2", "u2");
  std::vector<PortableProfile> file{portable("p1", "n1", "x"), portable("p2", "n2", "y"), portable("p3", "n3", "z")};
  for (auto& p : file) p.title = "New " + p.id;

  // The last argument selects merge (false) or replace (true). p1 and p2 exist and are skipped
  // with title and login untouched, so of the three only p3 is added.
  auto merged = ok(import_host_transfer_profiles(services(), file, false));
  EXPECT_EQ(json::to_json(merged), R"({"added":1,"updated":0,"skipped":2,"unlinked":0,"failed":[]})");
  EXPECT_EQ(title_of("p1"), "T-p1");
  EXPECT_EQ(login_of("p1")->username, "u1");
  EXPECT_EQ(login_of("p3")->password, "z");

  queue_direct_transfer("p1");
  // p3 is local since the merge, so replacing finds all three and adds none. The queued transfer
  // blocks p1, which is reported under its title from the file, and the other two are still
  // updated: 2 updated, 1 failed.
  auto replaced = ok(import_host_transfer_profiles(services(), file, true));
  EXPECT_EQ(json::to_json(replaced),
            R"({"added":0,"updated":2,"skipped":0,"unlinked":0,)"
            R"("failed":[{"title":"New p1","error":"quillet:automationHostTransferInUse"}]})");
  EXPECT_EQ(title_of("p1"), "T-p1");
  EXPECT_EQ(login_of("p1")->username, "u1") << "the refused profile keeps its login";
  EXPECT_EQ(title_of("p2"), "New p2");
  EXPECT_EQ(login_of("p2")->username, "n2");

  // An account with deliveries under way blocks the profiles linked to it.
  add_account("busy", "ss", "Busy");
  add_profile("p4", "u4", "pw", "busy");
  queue_destination_job("busy");
  // p4 has no transfer of its own and the file names no account for it. The link already stored is
  // what ties it to the busy account.
  auto blocked = ok(import_host_transfer_profiles(services(), {portable("p4", "u4")}, true));
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(blocked.failed.size(), 1u);
  EXPECT_EQ(blocked.failed[0].error, "quillet:automationHostTransferInUse");
}

TEST_F(FtpExchange, ReplaceChoosesPasswordsAndKeepsUnmatchedLinks) {
  add_account("a1", "ss", "Main");
  add_account("a2", "ss", "Second", "ext-2");
  add_profile("same", "user", "kept", "a1");
  add_profile("moved", "user", "old");
  add_profile("nologin", "user", "old");

  // The file gives no password, and the user name equals the stored one once trimmed. Its account
  // matches neither a1 nor a2, which makes the single unlinked entry in the counts.
  PortableProfile same = portable("same", " user ");
  same.linked_account = PortableAccount{"elsewhere", "ss", "Nobody", std::nullopt};
  // Again no password, but port 2121 instead of the stored 21, so the login is saved with an empty
  // password. The identifier ext-2 leads to a2 although id and label differ.
  PortableProfile moved = portable("moved", "user", std::nullopt, 2121);
  moved.linked_account = PortableAccount{"x", "ss", "x", "ext-2"};
  auto result = ok(import_host_transfer_profiles(services(), {same, moved, portable("nologin")}, true));
  EXPECT_EQ(json::to_json(result), R"({"added":0,"updated":3,"skipped":0,"unlinked":1,"failed":[]})");

  EXPECT_EQ(login_of("same")->password, "kept") << "same host, port, protocol and user name";
  EXPECT_EQ(login_of("moved")->password, "") << "another port: the stored password is not carried over";
  // The file has no user name for this profile, so replacing removes the stored login altogether.
  EXPECT_EQ(login_of("nologin"), std::nullopt);
  EXPECT_EQ(ok(db::find_profile_account_id(pool(), "same")), "a1") << "an unmatched account keeps the link";
  EXPECT_EQ(ok(db::find_profile_account_id(pool(), "moved")), "a2");
}

TEST_F(FtpExchange, ProfileLimitCountsLocalAndNewProfiles) {
  for (int i = 0; i < 60; ++i) add_profile("local-" + std::to_string(i));
  std::vector<PortableProfile> file;
  for (int i = 0; i < 41; ++i) file.push_back(portable("new-" + std::to_string(i)));
  // 60 local and 41 new profiles make 101, one too many. The import is refused as a whole: the
  // count stays at 60, with no part of the file added up to the limit.
  EXPECT_EQ(error_of(import_host_transfer_profiles(services(), file, false)), "quillet:automationHostTransferInvalid");
  EXPECT_EQ(ok(db::count_host_transfer_profiles(pool())), 60u);
  // With one profile fewer the sum is exactly 100, which is still allowed, and all 40 are added.
  file.pop_back();
  EXPECT_EQ(ok(import_host_transfer_profiles(services(), file, false)).added, 40u);
}

}  // namespace
}  // namespace quillet::exchange::settings_exchange
