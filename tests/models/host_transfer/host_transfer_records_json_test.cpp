// The JSON forms of the host-transfer records: every key, in order, absent values as
// null; a profile's protocol and port are checked as they are read.

#include <gtest/gtest.h>

#include "lib/json/codec.h"
#include "models/host_transfer/direct_transfer_jobs.h"
#include "models/host_transfer/host_transfer_profile.h"

namespace quillet::models {
namespace {

TEST(HostTransferRecordsJson, ProfileJobAndSummary) {
  // The last member is the optional host key hash; left empty, it must still appear in the JSON as
  // null.
  HostTransferProfile profile{"p", "T", TransferProtocol::FtpsExplicit, "h", 21, "", std::nullopt};
  const std::string text =
      R"({"id":"p","title":"T","protocol":"ftps-explicit","host":"h","port":21,"remoteDirectory":"","hostKeySha256":null})";
  EXPECT_EQ(json::to_json(profile), text);
  // The same text serves both directions, so writing and reading cannot drift apart without one of
  // these two checks failing.
  EXPECT_EQ(json::from_text<HostTransferProfile>(text).value(), profile);
  // Protocol names match by exact case, so "FTP" is refused although "ftp" is a known name.
  EXPECT_FALSE(json::from_text<HostTransferProfile>(
                   R"({"id":"p","title":"T","protocol":"FTP","host":"h","port":21,"remoteDirectory":""})")
                   .ok());
  // 70000 lies above 65535, the largest port number, and the read fails instead of wrapping or
  // clamping it.
  EXPECT_FALSE(json::from_text<HostTransferProfile>(
                   R"({"id":"p","title":"T","protocol":"ftp","host":"h","port":70000,"remoteDirectory":""})")
                   .ok());
  // The parser by itself reports an unknown name as an empty optional, with no fallback protocol.
  EXPECT_EQ(parse_transfer_protocol("sftp"), TransferProtocol::Sftp);
  EXPECT_EQ(parse_transfer_protocol("SFTP"), std::nullopt);

  // The item's 1 and 2 are transferred and total bytes, in that order.
  DirectTransferJob job{"j", "p", "P", "queued", "c", "u", std::nullopt, "g",
                        {DirectTransferJobItem{"i", "j", "a", "/l", "r", "queued", 1, 2, std::nullopt}}};
  EXPECT_EQ(json::to_json(job),
            R"({"id":"j","profileId":"p","profileTitle":"P","state":"queued","createdAtUtc":"c","updatedAtUtc":"u",)"
            R"("error":null,"sendGroupId":"g","items":[{"id":"i","jobId":"j","assetId":"a","localPath":"/l",)"
            R"("remotePath":"r","state":"queued","transferredBytes":1,"totalBytes":2,"error":null}]})");
  // The three numbers are item, completed and failed counts. They are written as given: 1 + 2 does
  // not have to reach 5, since items may be in other states.
  DirectTransferJobSummary summary{"j", "p", "P", "failed", "c", "u", "E", 5, 1, 2, std::nullopt};
  EXPECT_EQ(json::to_json(summary),
            R"({"id":"j","profileId":"p","profileTitle":"P","state":"failed","createdAtUtc":"c","updatedAtUtc":"u",)"
            R"("error":"E","itemCount":5,"completedCount":1,"failedCount":2,"sendGroupId":null})");
}

}  // namespace
}  // namespace quillet::models
