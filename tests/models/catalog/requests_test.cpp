/*
 * Checks how the catalog's request and sidecar records and the relocation journal are read from
 * JSON, with their defaults, refusals and exact error texts. Request records go through the read
 * helper, which parses to a value tree first, so their errors carry no position. Journals go
 * through read_relocation_journal_text, which takes the raw text and so also reports positions,
 * trailing text and repeated keys. journal_with derives the altered journals from one good
 * document, so a refusal can be traced to the single key that was changed.
 */
#include "models/catalog/requests.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"
#include "models/catalog/relocation_journal.h"

namespace quillet::models {
namespace {

// The parse result is dereferenced unchecked, so doc must be valid JSON; a mismatch with T comes
// back as the Result's error.
template <class T>
Result<T> read(std::string_view doc) {
  return json::from_value<T>(*json::parse_json_value(doc));
}

TEST(AssetRequestJson, RelocateAndCopyShareTheirKeys) {
  // The reader accepts an empty list and empty strings and skips the unknown key "x"; it judges
  // shape, not whether the request makes sense.
  auto r = read<RelocateAssetsRequest>(R"({"assetIds":[],"destinationFolder":"","basenameTemplate":"","x":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->asset_ids.empty());
  // With several keys missing, the error names the first in record order, so "{}" reports
  // assetIds.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"assetIds":["a"],"destinationFolder":"/d"})", "missing field `basenameTemplate`"},
      {"{}", "missing field `assetIds`"},
      {R"({"assetIds":[1],"destinationFolder":"/d","basenameTemplate":"b"})", "invalid type: integer `1`, expected a string"},
      {R"({"assetIds":null,"destinationFolder":"/d","basenameTemplate":"b"})", "invalid type: null, expected a sequence"},
  };
  for (const auto& [doc, error] : cases) {
    EXPECT_EQ(read<RelocateAssetsRequest>(doc).error(), error);
    EXPECT_EQ(read<CopyAssetsRequest>(doc).error(), error);
  }
  // The struct name enters the message when the whole value has the wrong shape, so this text
  // differs between the two request types and is checked apart from the shared cases.
  EXPECT_EQ(read<CopyAssetsRequest>("5").error(), "invalid type: integer `5`, expected struct CopyAssetsRequest");
  EXPECT_EQ(read<CopyAssetsRequest>(R"([["a"],"/d","{name}"])")->basename_template, "{name}");
}

TEST(SidecarRecordsJson, DispositionPollAndWatcher) {
  EXPECT_EQ(*read<ImsPropsDisposition>("\"backup\""), ImsPropsDisposition::Backup);
  // A variant may also be written as an object whose single key is its name, with null as the
  // content.
  EXPECT_EQ(*read<ImsPropsDisposition>(R"({"delete":null})"), ImsPropsDisposition::Delete);
  EXPECT_EQ(read<ImsPropsDisposition>("\"Keep\"").error(),
            "unknown variant `Keep`, expected one of `keep`, `backup`, `delete`");
  EXPECT_EQ(json::to_json(ImsSidecarPollResult{{"a"}, {}, {"e: x"}}),
            R"({"changedIds":["a"],"conflictIds":[],"errors":["e: x"]})");
  EXPECT_EQ(json::to_json(ImsSidecarWatcherStatus{"/root", true, std::nullopt}),
            R"({"rootFolder":"/root","nativeActive":true,"error":null})");
}

TEST(DestinationJobRequestJson, DefaultsAndRefusals) {
  auto r = read<DestinationJobRequest>(R"({"accountId":"a"})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->asset_ids.empty());
  EXPECT_EQ(r->operation, "inspect");
  // Each operand tests presence, not content: a use_description_as_title holding false would count
  // as set and fail here.
  EXPECT_FALSE(r->transfer_profile_id || r->batch_name || r->use_description_as_title || r->send_group_id);
  EXPECT_EQ(read<DestinationJobRequest>(R"({"assetIds":["x"]})").error(), "missing field `accountId`");
  // The default "inspect" stands in for an absent key, not for a null one.
  EXPECT_EQ(read<DestinationJobRequest>(R"({"accountId":"a","operation":null})").error(),
            "invalid type: null, expected a string");
  // The reported length is 1, not 0: the missing assetIds at index 0 takes its default, and
  // reading stops at the required accountId at index 1.
  EXPECT_EQ(read<DestinationJobRequest>("[]").error(),
            "invalid length 1, expected struct DestinationJobRequest with 7 elements");
  // An array may stop early once accountId is given; the members after it fall back to their
  // defaults.
  auto arr = read<DestinationJobRequest>(R"([["x"],"acc",null,"upload"])");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->operation, "upload");
  EXPECT_EQ(read<DestinationJobRequest>(R"([[],"acc"])")->operation, "inspect");

  // False is stated, absent and null are not; a null batch name is none.
  auto stated = read<DestinationJobRequest>(R"({"accountId":"a","useDescriptionAsTitle":false,"batchName":null,"x":{}})");
  ASSERT_TRUE(stated.ok()) << stated.error();
  EXPECT_EQ(stated->use_description_as_title, std::optional<bool>(false));
  EXPECT_FALSE(stated->batch_name);
  EXPECT_FALSE(read<DestinationJobRequest>(R"({"accountId":"a","useDescriptionAsTitle":null})")->use_description_as_title);
  const std::pair<const char*, const char*> refused[] = {
      {R"([[],"a",null,"upload",null,null,null,"extra"])",
       "invalid length 8, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct DestinationJobRequest"},
      {R"({"accountId":"a","assetIds":null})", "invalid type: null, expected a sequence"},
  };
  for (const auto& [doc, error] : refused) EXPECT_EQ(read<DestinationJobRequest>(doc).error(), error) << doc;
  // Column 28 is the closing quote of the second key, so the repeat is refused before its value
  // "b" is read.
  EXPECT_EQ(json::from_text<DestinationJobRequest>(R"({"accountId":"a","accountId":"b"})").error(),
            "duplicate field `accountId` at line 1 column 28");
}

TEST(HostTransferProfileInputJson, DefaultsAndRange) {
  const char* base = R"({"id":"p","title":"T","protocol":"sftp","host":"h","port":22})";
  auto p = read<HostTransferProfileInput>(base);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->remote_directory, "");
  EXPECT_EQ(p->port, 22);
  // A u16 ends at 65535, so 70000 is a value out of range and not a wrong type.
  EXPECT_EQ(read<HostTransferProfileInput>(R"({"id":"p","title":"T","protocol":"sftp","host":"h","port":70000})").error(),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(read<HostTransferProfileInput>(R"({"id":"p","title":"T","protocol":"sftp","host":"h"})").error(),
            "missing field `port`");
}

// The keys stand out of record order, with version last although the array form puts it first, and
// the unknown "note" with its nested value has to be skipped before anything else is read.
constexpr std::string_view kJournal =
    R"({"note":{"any":[1]},"plan":{"transactionId":"t1","moves":[{"source":"/a","destination":"/b"}]},)"
    R"("logicalFileName":"x.jpg","logicalAssetId":"a1","createdAtUtc":"2024-01-01T00:00:00.000Z",)"
    R"("transactionId":"t1","version":1})";

// An empty raw removes the key; to store a JSON null, pass the text "null". Any other raw must be
// valid JSON. The result is written pretty over several lines, so the expected errors below stop
// at "at line" without a number.
std::string journal_with(std::string_view key, std::string_view raw) {
  json::Value doc = *json::parse_json_value(kJournal);
  if (raw.empty())
    doc.as_object().erase(key);
  else
    doc.as_object().insert(std::string(key), *json::parse_json_value(raw));
  return json::write_pretty(doc);
}

TEST(RelocationJournalReader, ReadsAnyKeyOrderAndKeepsThePlan) {
  std::string with_line_break(kJournal);
  with_line_break.push_back('\n');
  auto j = read_relocation_journal_text(with_line_break);
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_EQ(j->logical_file_name, "x.jpg");
  // The plan is held as a JSON value, so its keys come back in the order they were given.
  EXPECT_EQ(json::write_compact(j->plan), R"({"transactionId":"t1","moves":[{"source":"/a","destination":"/b"}]})");
  EXPECT_EQ(*read_relocation_journal_text(json::to_json_pretty(*j)), *j);
  auto arr = read_relocation_journal_text(R"([1,"t","c","a","f",{"transactionId":"t","moves":[]}])");
  ASSERT_TRUE(arr.ok()) << arr.error();
}

TEST(RelocationJournalReader, Refusals) {
  // Compares the start of the message, which leaves the position after it open. The inner check
  // keeps error() from being called on a result that succeeded.
  auto starts = [](const std::string& doc, const std::string& prefix) {
    auto r = read_relocation_journal_text(doc);
    EXPECT_FALSE(r.ok()) << doc;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
    }
  };
  // A whole number written with a fraction part is still a floating point value and is not
  // converted.
  starts(journal_with("version", "1.0"), "invalid type: floating point `1.0`, expected u32 at line");
  starts(journal_with("version", "-1"), "invalid value: integer `-1`, expected u32 at line");
  // 4294967296 is 2^32, one more than a u32 can hold.
  starts(journal_with("version", "4294967296"), "invalid value: integer `4294967296`, expected u32");
  starts(journal_with("plan", ""), "missing field `plan` at line");
  starts(journal_with("plan", "null"), "invalid type: null, expected struct RelocationPlan at line");
  starts(journal_with("logicalFileName", "null"), "invalid type: null, expected a string at line");
  // Two keys are missing here, since "Plan" does not match "plan"; the error names createdAtUtc
  // because it precedes plan in the record.
  std::string no_two = journal_with("createdAtUtc", "");
  starts(no_two.replace(no_two.find("\"plan\""), 6, "\"Plan\""), "missing field `createdAtUtc`");
  // substr(1) drops the opening brace, so the new transactionId is spliced in front of the
  // journal's own, which then becomes the duplicate.
  starts(std::string(R"({"transactionId":"a",)") + std::string(kJournal.substr(1)),
         "duplicate field `transactionId` at line 1");
  std::string second_value(kJournal);
  second_value.append(" {}");
  starts(second_value, "trailing characters at line 1");
  // After the sixth element a comma before the bracket and a seventh element give different
  // errors. The text route says "trailing characters" where the value tree route reports the
  // length.
  starts(R"([1,"t","c","a","f",{},])", "trailing comma");
  starts(R"([1,"t","c","a","f",{},2])", "trailing characters");
  starts(R"([1,"t","c"])", "invalid length 3, expected struct RelocationJournal with 6 elements");
  starts("\"journal\"", "invalid type: string \"journal\", expected struct RelocationJournal");
  starts("", "EOF while parsing a value");
  // Another version is read as it stands; its callers decide what to do with it.
  auto seven = read_relocation_journal_text(journal_with("version", "7"));
  ASSERT_TRUE(seven.ok()) << seven.error();
  EXPECT_EQ(seven->version, 7u);
}

}  // namespace
}  // namespace quillet::models
