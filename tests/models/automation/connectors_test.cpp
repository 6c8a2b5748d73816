/*
 * Pins the JSON of connector listings, package manifests and the activation registry. Listings are
 * compared as compact text and manifests as indented text, so key order and explicit nulls are
 * part of the contract. The registry is tested from the reading side: which parts may be left out,
 * how repeated names are treated, and the exact message and column of each refusal listed.
 */
#include "models/automation/connectors.h"

#include <gtest/gtest.h>

#include "lib/json/codec.h"

namespace quillet {
namespace {

TEST(ConnectorRecords, ListingIsCompactWithEveryKey) {
  // Initialised by position in the same order as the JSON keys below; the last three flags are
  // integrityValid, usable and active.
  InstalledConnectorVersion v{"1.0.0", "0.19.0", false, std::nullopt, "destination", std::nullopt, 1, "node",
                              "main.js", {}, {"upload"}, "ab", "t", true, false, false};
  ConnectorListing listing{"/data/connectors", {{"c", "C", std::nullopt, std::nullopt, {v}}}};
  EXPECT_EQ(serialize_connector_listing(listing),
            R"({"connectorsRoot":"/data/connectors","connectors":[{"id":"c","title":"C","activeVersion":null,)"
            R"("rollbackVersion":null,"versions":[{"version":"1.0.0","minAppVersion":"0.19.0","compatible":false,)"
            R"("incompatibilityReason":null,"kind":"destination","destinationId":null,"protocolVersion":1,)"
            R"("runtime":"node","entrypoint":"main.js","capabilities":[],"operations":["upload"],)"
            R"("archiveSha256":"ab","installedAtUtc":"t","integrityValid":true,"usable":false,"active":false}]}]})");
}

TEST(ConnectorRecords, ManifestIsPrettyInTableOrder) {
  // A package manifest with its keys in another order and one key of its own.
  auto read = json::from_text<AutomationConnectorManifest>(
      R"({"files":[{"sha256":"00","path":"main.js"}],"id":"c","schema":"s","manifestVersion":1,"kind":"k",)"
      R"("title":"T","version":"1.0.0","minAppVersion":"0.1.0","protocolVersion":2,"runtime":"node",)"
      R"("entrypoint":"main.js","capabilities":[],"operations":[],"homepage":"x"})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->destination_id);
  // Keys come out in the record's own order whatever the input order was. The unknown "homepage"
  // is dropped, and the absent destinationId is written as null, which the reader accepts again
  // below.
  EXPECT_EQ(serialize_connector_manifest(*read), R"({
  "schema": "s",
  "manifestVersion": 1,
  "kind": "k",
  "id": "c",
  "title": "T",
  "destinationId": null,
  "version": "1.0.0",
  "minAppVersion": "0.1.0",
  "protocolVersion": 2,
  "runtime": "node",
  "entrypoint": "main.js",
  "capabilities": [],
  "operations": [],
  "files": [
    {
      "path": "main.js",
      "sha256": "00"
    }
  ]
})");
  EXPECT_EQ(*json::from_text<AutomationConnectorManifest>(serialize_connector_manifest(*read)), *read);
}

TEST(ConnectorRegistryText, DefaultsOrderAndRefusals) {
  auto empty = parse_connector_registry_json(R"( {"note":{"x":[1]}} )");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->schema_version, 1u);
  EXPECT_TRUE(empty->activations.empty());
  // An empty array gives the same defaults as an object without known keys. An explicit version 0
  // further down is kept and not replaced by the default 1.
  EXPECT_EQ(*parse_connector_registry_json("[]"), *empty);
  EXPECT_EQ(parse_connector_registry_json("[7]")->schema_version, 7u);
  EXPECT_EQ(parse_connector_registry_json(R"({"schemaVersion":0})")->schema_version, 0u);
  EXPECT_EQ(parse_connector_registry_json(R"({"schemaVersion":4294967295})")->schema_version, 4294967295u);

  // Activation ids are map keys, so a repeated "z" replaces the earlier entry whole: its history
  // ["1.0.0"] is gone too. "a" uses the array form with the history left out.
  auto reg = parse_connector_registry_json(
      R"({"activations":{"z":{"activeVersion":"2.0.0","history":["1.0.0"]},"":{},)"
      R"("a":["1.0.0"],"z":{"activeVersion":null}},"schemaVersion":1})");
  ASSERT_TRUE(reg.ok()) << reg.error();
  std::vector<std::string> ids;
  for (const auto& [id, _] : reg->activations) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"", "a", "z"}));
  EXPECT_EQ(reg->activations.at("z"), ConnectorActivation{}) << "the later member wins";
  EXPECT_EQ(reg->activations.at("a").active_version, "1.0.0");

  // Columns count from 1 and scalar errors point at the last character of the value: in
  // {"schemaVersion":-1} the number fills columns 18 and 19, so 19 is reported. A wrong container
  // is reported before its bracket, hence 15 for the [ at column 16. Repeating a record field is
  // an error, unlike repeating an activation id, and an empty array is refused for an activation
  // although {} is accepted.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"schemaVersion":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"schemaVersion":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
      {R"({"schemaVersion":"1"})", R"(invalid type: string "1", expected u32 at line 1 column 20)"},
      {R"({"activations":null})", "invalid type: null, expected a map at line 1 column 19"},
      {R"({"activations":[]})", "invalid type: sequence, expected a map at line 1 column 15"},
      {R"({"schemaVersion":1,"schemaVersion":1})", "duplicate field `schemaVersion` at line 1 column 34"},
      {R"({"activations":{"a":[]}})", "invalid length 0, expected struct ConnectorActivation with 2 elements at line 1 column 22"},
      {R"([1,{},2])", "trailing characters at line 1 column 7"},
      {R"({} {})", "trailing characters at line 1 column 4"},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(parse_connector_registry_json(text).error(), message) << text;
}

}  // namespace
}  // namespace quillet
