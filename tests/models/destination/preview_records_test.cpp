// The delivery preview's records as the front end reads them: keys that are left
// out when they hold nothing, and the transfer target's two forms.

#include <gtest/gtest.h>

#include "lib/json/codec.h"
#include "lib/json/parse.h"
#include "models/destination/destination_jobs.h"

namespace quillet::models {
namespace {

// The two tests on this record use one group, first bare and then filled, so that the difference
// between the two strings is just the optional keys.
TEST(DeliveryPreviewRecords, EmptyDetailsAndNoBlockingErrorAreLeftOut) {
  DestinationPreviewGroup group{"acc", "conn", "adobestock", 2, {{"a1", "a.jpg", "skipped_uploaded", {}}}, {}, {}};
  // An excluded entry with no details loses that key, and an unset blockingError goes too, but an
  // empty warnings list is still written as [].
  EXPECT_EQ(json::to_json(group),
            R"({"accountId":"acc","connectorId":"conn","destinationId":"adobestock","eligibleCount":2,)"
            R"("excluded":[{"assetId":"a1","fileName":"a.jpg","reason":"skipped_uploaded"}],"warnings":[]})");
  // Once they hold something, details follows reason inside its entry and blockingError comes last
  // in the group.
  group.excluded[0].details = {"editorialOnly"};
  group.warnings = {{"a2", "b.jpg", "titleShort"}};
  group.blocking_error = "quillet:destinationAccountDisabled";
  EXPECT_EQ(json::to_json(group),
            R"({"accountId":"acc","connectorId":"conn","destinationId":"adobestock","eligibleCount":2,)"
            R"("excluded":[{"assetId":"a1","fileName":"a.jpg","reason":"skipped_uploaded","details":["editorialOnly"]}],)"
            R"("warnings":[{"assetId":"a2","fileName":"b.jpg","code":"titleShort"}],)"
            R"("blockingError":"quillet:destinationAccountDisabled"})");
}

TEST(DeliveryPreviewRecords, ATransferTargetIsAnObjectOrExactlyTwoTexts) {
  // The parse result is dereferenced without a check, so a text passed to this helper must be
  // well-formed JSON; what is under test is the step from value to record.
  auto read = [](std::string_view doc) { return json::from_value<TransferPreviewTarget>(*json::parse_json_value(doc)); };
  EXPECT_EQ(*read(R"({"accountId":"a","profileId":"p","x":1})"), (TransferPreviewTarget{"a", "p"}));
  // In the array form position decides: account id first, profile id second.
  EXPECT_EQ(*read(R"(["a","p"])"), (TransferPreviewTarget{"a", "p"}));
  // One text, three texts and an object without profileId are each refused; the unknown key "x"
  // above is not an error.
  for (const char* doc : {R"(["a"])", R"(["a","p","q"])", R"({"accountId":"a"})"}) EXPECT_FALSE(read(doc).ok()) << doc;
  // The repeated key is read straight from text here, not through the helper, and the second
  // profileId makes the read fail instead of replacing the first.
  EXPECT_FALSE(json::from_text<TransferPreviewTarget>(R"({"accountId":"a","profileId":"p","profileId":"q"})").ok());
}

}  // namespace
}  // namespace quillet::models
