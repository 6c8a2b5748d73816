// The JSON forms of the delivery and account records: every key,
// in order, absent values as null.

#include <gtest/gtest.h>

#include "lib/json/codec.h"
#include "models/destination/destination_jobs.h"
#include "models/destination/stock_accounts.h"

namespace quillet::models {
namespace {

// The expected strings are compared whole, so a renamed, moved or extra key fails here just as a
// wrong value does.
TEST(JobRecordsJson, DeliveryRecords) {
  DestinationJob job;
  job.id = "j";
  job.batch_name = "";
  job.state = "queued";
  // The initializer is positional. Its three empty optionals are the remote asset id, the remote
  // page and the postcondition, and the last two members are the error and warning lists, so a
  // member inserted in the middle shifts what follows it.
  job.items.push_back(DestinationJobItem{"i", "j", "a", "pending", std::nullopt, "u", std::nullopt, std::nullopt,
                                         {}, {"w"}});
  // Fields left unset show their defaults: attempt is 1, and an unset optional such as
  // useDescriptionAsTitle is null. An empty batch name stays "" and does not become null.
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
  // The states are given with "uploaded" first but written with "failed" first, so the order in
  // the JSON follows the key and not the order of insertion.
  summary.item_states = {{"uploaded", 2}, {"failed", 1}};
  // itemCount stays 0 although the states add up to 3: the writer copies the field and does not
  // derive it.
  EXPECT_EQ(json::to_json(summary),
            R"({"id":"j","destinationId":"","accountId":"","accountLabel":"","connectorId":"","connectorVersion":"",)"
            R"("operation":"","submitMode":"","state":"","attempt":1,"createdAtUtc":"","updatedAtUtc":"",)"
            R"("error":null,"itemCount":0,"queuePosition":2,"sendGroupId":null,"itemStates":{"failed":1,"uploaded":2}})");
  EXPECT_EQ(json::to_json(DestinationQueueState{true, 3}), R"({"paused":true,"queuedCount":3})");
  EXPECT_EQ(json::to_json(AccountIdentity{"k", "L", "t"}),
            R"({"remoteAccountKey":"k","remoteAccountLabel":"L","identityVerifiedAtUtc":"t"})");
}

}  // namespace
}  // namespace quillet::models
