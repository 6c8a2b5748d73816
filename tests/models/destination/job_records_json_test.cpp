// The JSON forms of the delivery, account and host-transfer records: every key,
// in order, absent values as null.

#include <gtest/gtest.h>

#include "lib/json/codec.h"
#include "models/destination/destination_jobs.h"
#include "models/destination/stock_accounts.h"
#include "models/host_transfer/direct_transfer_jobs.h"
#include "models/host_transfer/host_transfer_profile.h"

namespace quillet::models {
namespace {

TEST(JobRecordsJson, DeliveryRecords) {
  DestinationJob job;
  job.id = "j";
  job.batch_name = "";
  job.state = "queued";
  job.items.push_back(DestinationJobItem{"i", "j", "a", "pending", std::nullopt, "u", std::nullopt, std::nullopt,
                                         {}, {"w"}});
  EXPECT_EQ(json::to_json(job),
            R"({"id":"j","destinationId":"","accountId":"","accountLabel":"","connectorId":"","connectorVersion":"",)"
            R"("operation":"","submitMode":"","batchName":"","useDescriptionAsTitle":null,"sendGroupId":null,)"
            R"("state":"queued","attempt":1,"createdAtUtc":"","updatedAtUtc":"","runPath":null,"resultPath":null,)"
            R"("diagnosticsDir":null,"error":null,"items":[{"id":"i","jobId":"j","assetId":"a","state":"pending",)"
            R"("remoteAssetId":null,"remoteUploadId":"u","remotePage":null,"postcondition":null,"errors":[],)"
            R"("warnings":["w"]}]})");

  DestinationJobSummary summary;
  summary.id = "j";
  summary.queue_position = 2;
  summary.item_states = {{"uploaded", 2}, {"failed", 1}};
  EXPECT_EQ(json::to_json(summary),
            R"({"id":"j","destinationId":"","accountId":"","accountLabel":"","connectorId":"","connectorVersion":"",)"
            R"("operation":"","submitMode":"","state":"","attempt":1,"createdAtUtc":"","updatedAtUtc":"",)"
            R"("error":null,"itemCount":0,"queuePosition":2,"sendGroupId":null,"itemStates":{"failed":1,"uploaded":2}})");
  EXPECT_EQ(json::to_json(DestinationQueueState{true, 3}), R"({"paused":true,"queuedCount":3})");
  EXPECT_EQ(json::to_json(AccountIdentity{"k", "L", "t"}),
            R"({"remoteAccountKey":"k","remoteAccountLabel":"L","identityVerifiedAtUtc":"t"})");
}

TEST(JobRecordsJson, HostTransferRecords) {
  HostTransferProfile profile{"p", "T", TransferProtocol::FtpsExplicit, "h", 21, "", std::nullopt};
  const std::string text =
      R"({"id":"p","title":"T","protocol":"ftps-explicit","host":"h","port":21,"remoteDirectory":"","hostKeySha256":null})";
  EXPECT_EQ(json::to_json(profile), text);
  EXPECT_EQ(json::from_text<HostTransferProfile>(text).value(), profile);
  EXPECT_FALSE(json::from_text<HostTransferProfile>(
                   R"({"id":"p","title":"T","protocol":"FTP","host":"h","port":21,"remoteDirectory":""})")
                   .ok());
  EXPECT_FALSE(json::from_text<HostTransferProfile>(
                   R"({"id":"p","title":"T","protocol":"ftp","host":"h","port":70000,"remoteDirectory":""})")
                   .ok());
  EXPECT_EQ(parse_transfer_protocol("sftp"), TransferProtocol::Sftp);
  EXPECT_EQ(parse_transfer_protocol("SFTP"), std::nullopt);

  DirectTransferJob job{"j", "p", "P", "queued", "c", "u", std::nullopt, "g",
                        {DirectTransferJobItem{"i", "j", "a", "/l", "r", "queued", 1, 2, std::nullopt}}};
  EXPECT_EQ(json::to_json(job),
            R"({"id":"j","profileId":"p","profileTitle":"P","state":"queued","createdAtUtc":"c","updatedAtUtc":"u",)"
            R"("error":null,"sendGroupId":"g","items":[{"id":"i","jobId":"j","assetId":"a","localPath":"/l",)"
            R"("remotePath":"r","state":"queued","transferredBytes":1,"totalBytes":2,"error":null}]})");
  DirectTransferJobSummary summary{"j", "p", "P", "failed", "c", "u", "E", 5, 1, 2, std::nullopt};
  EXPECT_EQ(json::to_json(summary),
            R"({"id":"j","profileId":"p","profileTitle":"P","state":"failed","createdAtUtc":"c","updatedAtUtc":"u",)"
            R"("error":"E","itemCount":5,"completedCount":1,"failedCount":2,"sendGroupId":null})");
}

}  // namespace
}  // namespace quillet::models
