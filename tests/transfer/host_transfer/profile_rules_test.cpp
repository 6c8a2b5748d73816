/*
 * Pins down what normalize_host_transfer_profile rewrites, accepts and refuses, and which relative
 * paths is_safe_remote_path lets through. The refusal table starts each case from a fresh copy of
 * one valid input, breaks one rule and expects the same error code throughout, so the case's label
 * is what tells failures apart. Limits are tested from both sides where the exact edge matters, as
 * with titles and path lengths. No server or database takes part.
 */
#include "transfer/host_transfer/profile_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/base64.h"

namespace quillet::transfer::host_transfer {
namespace {

using models::HostTransferProfileInput;
using models::TransferProtocol;

// The valid base of the refusal table. It has to pass by itself, or a refusal would prove nothing
// about the changed field; the sixty-letter title at the end of that test confirms it.
HostTransferProfileInput input() {
  return HostTransferProfileInput{"p1", "Uploads", "sftp", "upload.example.com", 22, "", std::nullopt, std::nullopt};
}

// 32 bytes encode to 44 characters, the last of them a single "=".
const std::string kKey = base64_encode(std::string(32, '\x07'));

TEST(HostTransferProfileRules, NormalisesTextsAndKeepsTheKeyOnlyForSftp) {
  // The title ends in a no-break space, so trimming has to cover more than ASCII blanks.
  HostTransferProfileInput in{" \tMy-Profile_1.x ", "  Adobe Stock \u00a0", "sftp", " SFTP.Contributor.Example..",
                              2222, " //incoming/photos/ ", " " + kKey + " ", std::string("acc")};
  auto p = normalize_host_transfer_profile(in);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->id, "my-profile_1.x");
  EXPECT_EQ(p->title, "Adobe Stock");
  EXPECT_EQ(p->host, "sftp.contributor.example");
  EXPECT_EQ(p->protocol, TransferProtocol::Sftp);
  EXPECT_EQ(p->port, 2222);
  EXPECT_EQ(p->remote_directory, "incoming/photos");
  EXPECT_EQ(p->host_key_sha256, kKey);

  in.protocol = "ftps-explicit";
  EXPECT_EQ(normalize_host_transfer_profile(in)->host_key_sha256, std::nullopt) << "checked, then dropped";
  in.remote_directory = "/";
  EXPECT_EQ(normalize_host_transfer_profile(in)->remote_directory, "");
  // A blank key counts as no key, not as a malformed one.
  in.host_key_sha256 = "   ";
  EXPECT_TRUE(normalize_host_transfer_profile(in));
}

TEST(HostTransferProfileRules, RefusesEachBrokenRule) {
  struct Case {
    const char* what;
    void (*change)(HostTransferProfileInput&);
  };
  const Case cases[] = {
      {"empty id", [](HostTransferProfileInput& i) { i.id = "  "; }},
      {"id with a space", [](HostTransferProfileInput& i) { i.id = "a b"; }},
      {"id of 129 bytes", [](HostTransferProfileInput& i) { i.id = std::string(129, 'a'); }},
      {"title of 61 two-byte letters", [](HostTransferProfileInput& i) {
         i.title.clear();
         for (int k = 0; k < 61; ++k) i.title += "\u00e9";
       }},
      {"host with an inner tab", [](HostTransferProfileInput& i) { i.host = "a\tb.example"; }},
      {"host of dots only", [](HostTransferProfileInput& i) { i.host = ".."; }},
      {"protocol in capitals", [](HostTransferProfileInput& i) { i.protocol = "FTP"; }},
      {"protocol with a space", [](HostTransferProfileInput& i) { i.protocol = " ftp"; }},
      {"port 0", [](HostTransferProfileInput& i) { i.port = 0; }},
      {"doubled slash", [](HostTransferProfileInput& i) { i.remote_directory = "a//b"; }},
      {"dot-dot segment", [](HostTransferProfileInput& i) { i.remote_directory = "a/../b"; }},
      {"backslash", [](HostTransferProfileInput& i) { i.remote_directory = "a\\b"; }},
      {"key without padding", [](HostTransferProfileInput& i) {
         // Cuts off only the final "=", so the 43 characters left are otherwise a good key.
         i.host_key_sha256 = base64_encode(std::string(32, '\x07')).substr(0, 43);
       }},
      {"malformed key on ftp", [](HostTransferProfileInput& i) {
         i.protocol = "ftp";
         i.host_key_sha256 = "not base64";
       }},
  };
  for (const auto& c : cases) {
    HostTransferProfileInput in = input();
    c.change(in);
    auto r = normalize_host_transfer_profile(in);
    // An input accepted by mistake shows up as "<ok>" in the failure text.
    EXPECT_EQ(r ? std::string("<ok>") : r.error(), "quillet:automationHostTransferInvalid") << c.what;
  }
  // 60 letters pass and 61 fail, which fixes the edge of the title limit from both sides.
  HostTransferProfileInput sixty{input()};
  sixty.title.clear();
  for (int k = 0; k < 60; ++k) sixty.title += "\u00e9";
  EXPECT_TRUE(normalize_host_transfer_profile(sixty)) << "120 bytes";
}

TEST(HostTransferProfileRules, SafeRemotePaths) {
  // Three dots are an ordinary name; only the segments "." and ".." are refused below.
  for (const char* good : {"a", "a/b/c", "...", "photos 2024/\u00e9t\u00e9"})
    EXPECT_TRUE(is_safe_remote_path(good)) << good;
  for (std::string bad : {std::string(), std::string(1001, 'a'), std::string("/a"), std::string("\\a"),
                          std::string("a//b"), std::string("a/"), std::string("./a"), std::string("a/.."),
                          std::string("a\\b"), std::string("a\tb")})
    EXPECT_FALSE(is_safe_remote_path(bad)) << bad;
  // Accepted at 1000 bytes, refused at 1001 above.
  EXPECT_TRUE(is_safe_remote_path(std::string(1000, 'a')));
}

}  // namespace
}  // namespace quillet::transfer::host_transfer
