// The result document and receipt as read from a connector's file and written back.

#include <gtest/gtest.h>

#include <string>

#include "lib/json/codec.h"
#include "models/destination/delivery_results.h"

namespace quillet::models {
namespace {

// Builds a result document around one item. extra_top is pasted straight after the state, so it
// must be empty or begin with its own comma; item is pasted as raw JSON and is not checked here,
// which lets the refusal cases pass malformed items.
std::string document_with(const std::string& extra_top, const std::string& item) {
  return R"({"schema":"quillet-destination-result","version":2,"jobId":"j","destinationId":"d",)"
         R"("accountId":"a","operation":"upload","state":"uploaded")" +
         extra_top + R"(,"items":[)" + item + "]}";
}

TEST(ResultDocumentJson, OptionalKeysAndUnknownKeysReadAsAbsent) {
  const Result<ResultDocument> bare = read_result_document(document_with("", R"({"assetId":"x","state":"failed"})"));
  ASSERT_TRUE(bare.ok()) << bare.error();
  // Adds a null or an unknown key at both levels, the document and the item. Comparing the two
  // records as a whole shows that none of these leaves a trace.
  const Result<ResultDocument> with_nulls = read_result_document(
      document_with(R"(,"error":null,"extra":{"deep":[1]})",
                    R"({"assetId":"x","state":"failed","remote":null,"whatever":true})"));
  ASSERT_TRUE(with_nulls.ok()) << with_nulls.error();
  EXPECT_EQ(*bare, *with_nulls);
  EXPECT_FALSE(bare->error.has_value());
  // An item without an errors key gets an empty list, but an explicit null for that key is refused
  // further down.
  EXPECT_TRUE(bare->items.at(0).errors.empty());
  EXPECT_FALSE(bare->items.at(0).remote.has_value());
  // Written back: null error, both lists, null remote.
  EXPECT_EQ(json::to_json(*bare),
            R"({"schema":"quillet-destination-result","version":2,"jobId":"j","destinationId":"d","accountId":"a",)"
            R"("operation":"upload","state":"uploaded","error":null,"items":[{"assetId":"x","state":"failed",)"
            R"("errors":[],"warnings":[],"remote":null}]})");

  // An empty error text is still an error that was given, so it must not collapse into the absent
  // state that null produces.
  const Result<ResultDocument> empty_error = read_result_document(document_with(R"(,"error":"")", R"({"assetId":"x","state":"s"})"));
  ASSERT_TRUE(empty_error.ok());
  EXPECT_EQ(empty_error->error, std::optional<std::string>(""));
}

TEST(ResultDocumentJson, RemoteIsWrittenWithAllFourKeys) {
  const Result<ResultDocument> doc =
      read_result_document(document_with("", R"({"assetId":"x","state":"uploaded","remote":{"page":"p"}})"));
  ASSERT_TRUE(doc.ok()) << doc.error();
  // The three keys the input left out are written as null, so a remote that is present has the
  // same set of keys whatever was read.
  EXPECT_EQ(json::to_json(doc->items.at(0).remote),
            R"({"assetId":null,"assetUuid":null,"page":"p","postcondition":null})");
  // An empty object is a remote with nothing in it, not an absent one.
  const Result<ResultDocument> empty =
      read_result_document(document_with("", R"({"assetId":"x","state":"uploaded","remote":{}})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->items.at(0).remote, ResultRemote{});
}

TEST(ResultDocumentJson, ReaderRefusals) {
  // The name is printed when a case fails. The error text is not compared, so these cases fix that
  // a document is refused and not how it is worded.
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string item = R"({"assetId":"x","state":"uploaded"})";
  // The short documents use placeholder values such as "s" and "o", which the reader accepts, as
  // the version 3 document below shows; each is refused for the one thing its name states.
  // Repeated keys are refused at all three levels, even with equal values. 4294967296 is 2^32 and
  // does not fit in 32 bits, and 2.0 is not taken as the integer 2.
  const Case cases[] = {
      {"jobId twice, same value",
       R"({"schema":"quillet-destination-result","version":2,"jobId":"j","jobId":"j","destinationId":"d",)"
       R"("accountId":"a","operation":"upload","state":"uploaded","items":[]})"},
      {"key twice inside an item", document_with("", R"({"assetId":"x","state":"a","state":"a"})")},
      {"key twice inside a remote", document_with("", R"({"assetId":"x","state":"a","remote":{"page":"1","page":"1"}})")},
      {"version as a float",
       R"({"schema":"s","version":2.0,"jobId":"j","destinationId":"d","accountId":"a","operation":"o","state":"s","items":[]})"},
      {"version as text",
       R"({"schema":"s","version":"2","jobId":"j","destinationId":"d","accountId":"a","operation":"o","state":"s","items":[]})"},
      {"version beyond 32 bits",
       R"({"schema":"s","version":4294967296,"jobId":"j","destinationId":"d","accountId":"a","operation":"o","state":"s","items":[]})"},
      {"missing items", R"({"schema":"s","version":2,"jobId":"j","destinationId":"d","accountId":"a","operation":"o","state":"s"})"},
      {"null errors", document_with("", R"({"assetId":"x","state":"a","errors":null})")},
      {"number in warnings", document_with("", R"({"assetId":"x","state":"a","warnings":[1]})")},
      {"remote as text", document_with("", R"({"assetId":"x","state":"a","remote":"r"})")},
      {"error as a number", document_with(R"(,"error":5)", item)},
      {"second JSON value after the document", document_with("", item) + " {}"},
      {"not JSON", "{"},
  };
  for (const Case& c : cases) EXPECT_FALSE(read_result_document(c.text).ok()) << c.name;

  // White space after the document is fine; version 3 is for the checks to refuse.
  EXPECT_TRUE(read_result_document(document_with("", item) + "\r\n\t \n").ok());
  // Schema, operation and state are arbitrary here and the item list is empty. The reader checks
  // that keys are present and have the right type; it does not judge their values.
  const std::string v3 = R"({"schema":"s","version":3,"jobId":"j","destinationId":"d","accountId":"a",)"
                         R"("operation":"o","state":"s","items":[]})";
  ASSERT_TRUE(read_result_document(v3).ok());
  EXPECT_EQ(read_result_document(v3)->version, 3u);
}

TEST(ReceiptJson, StrictAtTopLevelOnly) {
  const std::string result = document_with("", R"({"assetId":"x","state":"uploaded","remote":{"postcondition":"ok"}})");
  // The result document is embedded as a JSON object, not as quoted text, so it is read by the
  // same rules as a document standing alone.
  const std::string text = R"({"schema":"quillet-destination-receipt","version":1,"applied":false,"result":)" + result + "}";
  const Result<Receipt> receipt = read_receipt_document(text);
  ASSERT_TRUE(receipt.ok()) << receipt.error();
  EXPECT_FALSE(receipt->applied);
  // The inner remote survives two levels of nesting with its one key set.
  EXPECT_EQ(receipt->result.items.at(0).remote->postcondition, std::optional<std::string>("ok"));
  // Written compact, keys in order, the embedded document in its written form.
  EXPECT_EQ(json::to_json(*receipt),
            R"({"schema":"quillet-destination-receipt","version":1,"applied":false,"result":)" +
                json::to_json(receipt->result) + "}");
  // What is written must also be readable: the embedded document now carries explicit nulls and
  // empty lists, and reading it has to give an equal receipt.
  EXPECT_EQ(read_receipt_document(json::to_json(*receipt)).value(), *receipt);

  // Unknown keys are skipped inside the embedded document, refused beside it.
  const std::string inner_extra = document_with(R"(,"note":1)", R"({"assetId":"x","state":"uploaded"})");
  EXPECT_TRUE(read_receipt_document(R"({"schema":"s","version":1,"applied":true,"result":)" + inner_extra + "}").ok());
  // The texts fail in turn for an unknown key beside the result, a missing "applied", which has no
  // default, a repeated "applied" with equal values, and text after the closing brace. The schema
  // "s" is not the cause, since the accepted receipt just above uses it too.
  for (const std::string& bad : {
           R"({"schema":"s","version":1,"applied":false,"result":)" + result + R"(,"note":1})",
           R"({"schema":"s","version":1,"result":)" + result + "}",
           R"({"schema":"s","version":1,"applied":false,"applied":false,"result":)" + result + "}",
           R"({"schema":"s","version":1,"applied":false,"result":)" + result + "} x",
       })
    EXPECT_FALSE(read_receipt_document(bad).ok()) << bad;
}

}  // namespace
}  // namespace quillet::models
