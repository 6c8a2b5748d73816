/*
 * Covers a connector catalog from its text to a decision: parsing, judging one entry against the
 * installed connectors, and fetching the text over HTTP. Parsing and judging work on plain values
 * built by the small helpers, with no server involved. The fetch tests use a fixture that joins a
 * fake cloud to a telemetry queue, because a fetch has two visible effects, the request it sends
 * and the event it records.
 */
#include "cloud/connector_catalog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud/telemetry.h"
#include "fake_cloud.h"
#include "lib/json/codec.h"
#include "platform/test_support.h"
#include "telemetry_recorder.h"

namespace quillet::cloud {
namespace {

using test::FakeCloud;

// Builds an entry with all the required fields. The extra text lands just before the closing
// brace, so it has to begin with a comma.
std::string entry_json(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","title":"T","version":"1.0.0","minAppVersion":"0.1.0",)"
         R"("url":"https://x/downloads/connectors/a.zip","sha256":"ab","signature":"cw==")" + extra + "}";
}

// The head replaces the version member and has to end with a comma, since the schema member
// follows directly.
std::string catalog_json(const std::string& entries, const std::string& head = R"("version":1,)") {
  return "{" + head + R"("schema":"quillet-connector-catalog","connectors":[)" + entries + "]}";
}

TEST(ConnectorCatalog, OnlyTheKnownFormatIsAccepted) {
  // Unknown members and a different member order are accepted, and so is the positional form that
  // gives the values as arrays, if it is complete. One entry without a signature rejects the whole
  // catalog, even though its neighbour is fine. Version 2 is a readable number and gives
  // "unsupported"; 4294967296, one more than 32 unsigned bits can hold, gives "invalid", as do -1
  // and a quoted "1".
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {catalog_json(""), ""},
      {catalog_json(entry_json("a") + "," + entry_json("b", R"(,"notes":"x")"), R"("extra":true,"version":1,)"), ""},
      {R"([1,"quillet-connector-catalog",[["a","T","1.0.0","0.1.0","u","s","g"]]])", ""},
      {catalog_json("", R"("version":2,)"), "cloud.connector_catalog_unsupported"},
      {R"({"version":1,"schema":"QUILLET-CONNECTOR-CATALOG","connectors":[]})", "cloud.connector_catalog_unsupported"},
      {catalog_json(entry_json("a") + R"(,{"id":"b","title":"T","version":"1.0.0","minAppVersion":"0.1.0",)"
                                      R"("url":"u","sha256":"s"})"),
       "cloud.connector_catalog_invalid: missing field `signature`"},
      {catalog_json("", R"("version":4294967296,)"), "cloud.connector_catalog_invalid: "},
      {catalog_json("", R"("version":-1,)"), "cloud.connector_catalog_invalid: "},
      {catalog_json("", R"("version":"1",)"), "cloud.connector_catalog_invalid: "},
      {R"([1,"quillet-connector-catalog"])", "cloud.connector_catalog_invalid: "},
      {"<html>moved</html>", "cloud.connector_catalog_invalid: "},
  };
  for (const auto& c : cases) {
    auto catalog = parse_connector_catalog(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(catalog.ok()) << c.text << ": " << catalog.error();
    } else {
      // Has to be an ASSERT, because the next line reads the error, which exists only on failure.
      ASSERT_FALSE(catalog.ok()) << c.text;
      // Compares the beginning only, so rows ending in a colon and a space leave the parser's own
      // wording open.
      EXPECT_TRUE(catalog.error().starts_with(c.error)) << catalog.error();
    }
  }
  auto two = parse_connector_catalog(catalog_json(entry_json("a") + "," + entry_json("b")));
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->connectors.size(), 2u);
  EXPECT_EQ(two->connectors[1].id, "b");
  EXPECT_EQ(two->connectors[1].signature, "cw==");
}

// One argument sets all three health flags, so a version made here is either fully usable or fails
// on every count.
InstalledConnectorVersion version(const std::string& text, bool usable, bool active = false) {
  InstalledConnectorVersion v;
  v.version = text;
  v.compatible = usable;
  v.integrity_valid = usable;
  v.usable = usable;
  v.active = active;
  return v;
}

// The id equals the one item() uses; the entry is looked up among the installed connectors by it.
// The versions keep the given order, which lets rows put the highest first or last.
ConnectorListing listing_of(std::optional<std::string> active, std::vector<InstalledConnectorVersion> versions) {
  InstalledConnector c;
  c.id = "stock-x";
  c.active_version = std::move(active);
  c.versions = std::move(versions);
  return ConnectorListing{"/root", {c}};
}

// The values follow the declaration order of the aggregate. The default minimum equals the
// application version the tests pass, so an entry is compatible unless a row says otherwise.
ConnectorCatalogItem item(const std::string& version, const std::string& min_app = "0.19.2") {
  return {"stock-x", "Stock X", version, min_app, "https://x/downloads/connectors/x.zip", "ab", "cw=="};
}

TEST(ConnectorCatalog, EvaluationAgainstTheInstalledConnectors) {
  // The installed version reported is the active one; without one it is the highest usable, and
  // failing that the highest of all. With 1.0.0 usable and 2.0.0 not, the answer is 1.0.0.
  // "Already installed" asks for more: the active version must be usable and at least the
  // published one. A usable 2.0.0 beside an active 1.0.0 does not count, and 2.0.0+b2 ranks above
  // 2.0.0, so build metadata alone makes an update.
  const struct {
    const char* name;
    ConnectorListing listing;
    ConnectorCatalogItem entry;
    std::optional<std::string> installed;
    bool already_installed;
  } cases[] = {
      {"not installed", ConnectorListing{"/root", {}}, item("2.0.0"), std::nullopt, false},
      {"no active: the highest usable", listing_of(std::nullopt, {version("1.0.0", true), version("2.0.0", false)}),
       item("2.0.0"), "1.0.0", false},
      {"nothing usable: the highest", listing_of(std::nullopt, {version("2.0.0", false), version("1.0.0", false)}),
       item("2.0.0"), "2.0.0", false},
      {"unparsable versions passed over", listing_of(std::nullopt, {version("v3", true), version("1.5.0", true)}),
       item("2.0.0"), "1.5.0", false},
      {"only unparsable versions", listing_of(std::nullopt, {version("latest", true)}), item("2.0.0"), std::nullopt,
       false},
      {"active equals published", listing_of("2.0.0", {version("2.0.0", true, true)}), item("2.0.0"), "2.0.0", true},
      {"active above published", listing_of("3.0.0", {version("3.0.0", true, true)}), item("2.0.0"), "3.0.0", true},
      {"only a version that is not active reaches it",
       listing_of("1.0.0", {version("1.0.0", true, true), version("2.0.0", true)}), item("2.0.0"), "1.0.0", false},
      {"build metadata ranks", listing_of("2.0.0", {version("2.0.0", true, true)}), item("2.0.0+b2"), "2.0.0",
       false},
      {"active but not usable", listing_of("2.0.0", {version("2.0.0", false, true)}), item("2.0.0"), "2.0.0",
       false},
  };
  for (const auto& c : cases) {
    auto candidate = evaluate_connector_catalog_item(c.listing, c.entry, "0.19.2");
    ASSERT_TRUE(candidate.ok()) << c.name << ": " << candidate.error();
    EXPECT_EQ(candidate->installed_version, c.installed) << c.name;
    EXPECT_EQ(candidate->already_installed, c.already_installed) << c.name;
    // The published version is passed on as written, build metadata included.
    EXPECT_EQ(candidate->available_version, c.entry.version) << c.name;
  }
}

TEST(ConnectorCatalog, CompatibilityAndUnreadableVersions) {
  const ConnectorListing none{"/root", {}};
  // The application is 0.19.2 throughout. A minimum of 0.19.2-beta.1 is met because a pre-release
  // sorts before its release, while 0.19.3 is one patch too new.
  const struct {
    const char* min_app;
    bool compatible;
  } cases[] = {{"0.19.2", true}, {"0.19.3", false}, {"0.19.2-beta.1", true}, {"0.1.0", true}, {"1.0.0", false}};
  for (const auto& c : cases)
    EXPECT_EQ(evaluate_connector_catalog_item(none, item("1.0.0", c.min_app), "0.19.2")->compatible, c.compatible)
        << c.min_app;

  // All three numbers are required, without a leading "v" or leading zeros. The last row has both
  // versions unreadable and shows that the entry's own version is checked before the minimum.
  const struct {
    ConnectorCatalogItem entry;
    std::string error;
  } bad[] = {{item("1.0"), "cloud.connector_invalid_version: stock-x"},
             {item("v1.0.0"), "cloud.connector_invalid_version: stock-x"},
             {item("1.0.0", "0.19"), "cloud.connector_invalid_min_app_version: stock-x"},
             {item("01.0.0", "x"), "cloud.connector_invalid_version: stock-x"}};
  for (const auto& c : bad) {
    auto candidate = evaluate_connector_catalog_item(none, c.entry, "0.19.2");
    EXPECT_EQ(candidate.ok() ? "<candidate>" : candidate.error(), c.error);
  }
  // The candidate as the front end reads it.
  EXPECT_EQ(json::to_json(*evaluate_connector_catalog_item(none, item("1.0.0"), "0.19.2")),
            R"({"id":"stock-x","title":"Stock X","installedVersion":null,"availableVersion":"1.0.0",)"
            R"("minAppVersion":"0.19.2","compatible":true,"alreadyInstalled":false})");
}

// The queue is built from the recorder's sender, so it is declared after the recorder and, as
// members are destroyed in reverse order, goes away first.
class CatalogFetchTest : public ::testing::Test {
 protected:
  test::ScopedEnv opt_out_{kTelemetryOptOutVariable, std::nullopt};
  FakeCloud cloud_;
  test::TelemetryRecorder telemetry_;
  TelemetryQueue queue_{telemetry_.sender()};

  // Reduces the outcome to one string, with a marker no error code can equal. The default stop
  // token has no stop source, so the fetch is never cancelled from here.
  std::string fetch_error(const std::map<std::string, std::string>& changes = {}) {
    auto catalog = fetch_connector_catalog(cloud_.endpoint(changes), queue_, std::stop_token());
    return catalog.ok() ? "<catalog>" : catalog.error();
  }
};

TEST_F(CatalogFetchTest, RequestAndAnswers) {
  const std::string good = catalog_json(entry_json("a"));
  // The catalog is sent as text/plain and still accepted, so the content type does not decide. The
  // handler refers to a local string, which has to outlive the requests.
  cloud_.server().on([&](const httplib::Request&, httplib::Response& res) { res.set_content(good, "text/plain"); });
  auto catalog = fetch_connector_catalog(cloud_.endpoint(), queue_, std::stop_token());
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  EXPECT_EQ(catalog->connectors.at(0).id, "a");
  const auto requests = cloud_.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/v1/connectors/catalog");
  EXPECT_EQ(requests[0].query, "channel=stable");
  EXPECT_FALSE(requests[0].has_header("Accept"));

  // The 404 and 503 rows send a good catalog to show that the status is judged before the body.
  // The 302 passes that check, and its HTML then fails to parse. The last body is one byte over
  // the limit and is refused for its length.
  const struct {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {404, good, "cloud.connector_catalog_status: HTTP status 404 Not Found"},
      {503, good, "cloud.connector_catalog_status: HTTP status 503 Service Unavailable"},
      // Not followed: the redirect's own body is what is read.
      {302, "<a href=\"/elsewhere\">moved</a>", "cloud.connector_catalog_invalid: "},
      {200, catalog_json("", R"("version":2,)"), "cloud.connector_catalog_unsupported"},
      {200, std::string(kMaxConnectorCatalogBytes + 1, ' '),
       "cloud.connector_catalog_invalid: the answer is longer than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    cloud_.server().on([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (c.status == 302) res.set_header("Location", "https://elsewhere.example/catalog");
      res.set_content(c.body, "text/plain");
    });
    // The second fetch sits in the failure message and runs only if the expectation fails, so a
    // passing row makes one attempt. The event count below relies on that.
    EXPECT_TRUE(fetch_error().starts_with(c.error)) << c.status << " " << fetch_error().substr(0, 200);
  }
  // A catalog of exactly the limit is read.
  std::string padded = good;
  // Trailing spaces are legal after a JSON value, so the catalog grows to the limit without
  // changing its meaning.
  padded.resize(kMaxConnectorCatalogBytes, ' ');
  cloud_.server().on([&](const httplib::Request&, httplib::Response& res) { res.set_content(padded, "text/plain"); });
  EXPECT_EQ(fetch_error(), "<catalog>");
  // Every attempt is counted.
  const auto events = telemetry_.wait_for(std::size(cases) + 2);
  EXPECT_EQ(events.size(), std::size(cases) + 2);
  for (const auto& e : events) EXPECT_EQ(e.event, "connector_update_checked");
}

TEST_F(CatalogFetchTest, WithoutACloudNothingIsAskedButTheAttemptCounts) {
  // A base address without TLS, one carrying credentials and an empty one are all treated as no
  // cloud at all, with the same error.
  for (const char* base : {"http://cloud.quillet.test/api/v1", "https://me:pw@cloud.quillet.test/api/v1", ""}) {
    EXPECT_EQ(fetch_error({{"QUILLET_TEST_CLOUD_BASE_URL", base}}), "cloud.not_configured") << base;
  }
  // The event is recorded even though the fetch ends before any request, so three attempts give
  // three events and a request count of zero.
  EXPECT_EQ(telemetry_.wait_for(3).size(), 3u);
  EXPECT_EQ(cloud_.server().request_count(), 0u);
}

}  // namespace
}  // namespace quillet::cloud
