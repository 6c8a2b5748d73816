// The host-transfer profile commands as the front end reaches them: the real program
// over its standard streams, on a fresh profile.

#include <gtest/gtest.h>

#include <string>

#include "support/build_paths.h"
#include "support/child.h"

namespace quillet {
namespace {

using testing::Child;
using testing::TempDir;

// One sequence on one running program: each step builds on the profile state left by the one
// before, so the calls can't be reordered.
TEST(HostTransferCommands, ProfilesAndLoginsOverTheBridge) {
  // Declared before the child, so it is destroyed after it: the folders outlive the program that
  // uses them.
  TempDir dir;
  Child q(QUILLET_BINARY, {},
          {{"QUILLET_DATA_DIR", (dir.path() / "profile").string()},
           {"XDG_CONFIG_HOME", (dir.path() / "config").string()}});
  ASSERT_TRUE(q.started());
  // The seeded agency profiles come first; a new one is listed last.
  const std::string seeded = q.call(1, "list_host_transfer_profiles");
  EXPECT_TRUE(seeded.starts_with(R"({"id":1,"ok":[)")) << seeded;
  const std::string view =
      R"({"id":"my-ftp","title":"Uploads","protocol":"ftp","host":"ftp.example.com","port":21,)"
      R"("remoteDirectory":"up/2024","hostKeySha256":null,"configured":%s,"credentialUsername":%s,)"
      R"("credentialPasswordSaved":%s,"linkedAccountId":null,"linkedDestinationId":null})";
  // Fills the first remaining %s on each pass, so the order must match the template. The parts are
  // raw JSON: a name brings its own quotes, while null, true and false go in bare.
  auto with = [&](const char* configured, const char* user, const char* saved) {
    std::string out = view;
    for (const char* part : {configured, user, saved}) out.replace(out.find("%s"), 2, part);
    return out;
  };
  // The leading comma or bracket pins the start of the entry, so the whole object has to match,
  // not just its tail.
  auto listed_last = [&](const std::string& reply, const std::string& view) {
    return reply.ends_with("," + view + "]}") || reply.ends_with("[" + view + "]}");
  };
  // The stored form differs from the input: the id is trimmed and lower-cased to "my-ftp", the
  // host becomes "ftp.example.com" without its trailing dots, and the directory loses its outer
  // slashes.
  std::string reply = q.call(2, "upsert_host_transfer_profile",
                             R"({"profile":{"id":" My-FTP ","title":"Uploads","protocol":"ftp",)"
                             R"("host":"FTP.Example.COM..","port":21,"remoteDirectory":"/up/2024/"}})");
  EXPECT_TRUE(listed_last(reply, with("false", "null", "false"))) << reply;
  reply = q.call(3, "save_host_transfer_credentials", R"({"profileId":"my-ftp","username":"me","password":"pw"})");
  EXPECT_TRUE(listed_last(reply, with("true", R"("me")", "true"))) << reply;
  // Searched with its quotes, so only a whole JSON string matches.
  EXPECT_EQ(reply.find(R"("pw")"), std::string::npos);
  EXPECT_EQ(q.call(4, "reveal_host_transfer_password", R"({"profileId":"my-ftp"})"), R"({"id":4,"ok":"pw"})");
  // Ids are matched as stored: another case names no profile.
  EXPECT_EQ(q.call(40, "reveal_host_transfer_password", R"({"profileId":"My-FTP"})"),
            R"({"id":40,"err":"quillet:automationHostTransferInvalid"})");
  // Clearing removes the login but keeps the profile, so the next reveal reports missing
  // credentials; after the delete below it reports an invalid profile instead.
  reply = q.call(5, "clear_host_transfer_credentials", R"({"profileId":"my-ftp"})");
  EXPECT_TRUE(listed_last(reply, with("false", "null", "false"))) << reply;
  EXPECT_EQ(q.call(50, "reveal_host_transfer_password", R"({"profileId":"my-ftp"})"),
            R"({"id":50,"err":"quillet:automationTransferCredentialsMissing"})");
  // Here the profile is an array in the order id, title, protocol, host, port. A username of
  // spaces alone counts as none, even with a password.
  EXPECT_EQ(q.call(51, "check_host_transfer_draft",
                   R"({"draft":{"profile":["p","P","ftp","localhost",1],"username":"   ","password":"pw"}})"),
            R"({"id":51,"err":"quillet:hostTransferCredentialsRequired"})");
  // This draft has no login either, yet the answer is the draft error, not the credentials one.
  EXPECT_EQ(q.call(52, "check_host_transfer_draft",
                   R"({"draft":{"profile":{"id":"p","title":"P","protocol":"SFTP","host":"h","port":22}}})"),
            R"({"id":52,"err":"quillet:hostTransferDraftInvalid"})");
  EXPECT_EQ(q.call(6, "list_host_transfer_folders",
                   R"({"draft":{"profile":["p","P","ftp","localhost",1]},"path":"a/../b"})"),
            R"({"id":6,"err":"quillet:hostTransferDraftInvalid"})");
  EXPECT_EQ(q.call(7, "check_host_transfer_draft",
                   R"({"draft":{"profile":{"id":"p","title":"P","protocol":"FTP","host":"h","port":1}}})"),
            R"({"id":7,"err":"quillet:hostTransferDraftInvalid"})");
  EXPECT_EQ(q.call(70, "check_host_transfer_draft",
                   R"({"draft":{"profile":["p","P","ftp","localhost",1],"username":"me","password":"pw\u0000x"}})"),
            R"({"id":70,"err":"quillet:hostTransferDraftInvalid"})");
  reply = q.call(8, "delete_host_transfer_profile", R"({"profileId":"my-ftp"})");
  // Index 6 of {"id":1, is the id's single digit; swapping it for 8 demands that the list be back
  // exactly as first read.
  EXPECT_EQ(reply, seeded.substr(0, 6) + "8" + seeded.substr(7));
  EXPECT_EQ(q.call(9, "reveal_host_transfer_password", R"({"profileId":"my-ftp"})"),
            R"({"id":9,"err":"quillet:automationHostTransferInvalid"})");
  q.close_stdin();
  EXPECT_EQ(q.wait(), 0);
}

}  // namespace
}  // namespace quillet
