// The cloud commands as the front end calls them, against a scripted fake cloud:
// usage events, the cloud's status and the connector updates.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/connector_package_support.h"
#include "cloud/telemetry.h"
#include "commands/command_test_support.h"
#include "connectors/install.h"
#include "db/repository/repository_test_support.h"
#include "lib/json/codec.h"
#include "lib/json/value.h"
#include "lib/json/write.h"
#include "lib/text.h"
#include "platform/test_support.h"
#include "support/wait.h"

namespace quillet::cloud {
namespace {

namespace fs = std::filesystem;
using test::CloudStall;
using test::FakeCloud;

class CloudFixture : public db::testing::RepositoryFixture {
 protected:
  test::ScopedEnv opt_out_{kTelemetryOptOutVariable, std::nullopt};
  FakeCloud cloud_;  // before the context, whose start-up record names it
  ServiceOptions service_options() override {
    ServiceOptions options;
    options.environment = cloud_.add_to(std::move(options.environment));
    return options;
  }
};

class CloudCommandsTest : public quillet::testing::CommandFixture<CloudFixture> {
 protected:
  shell::Reply run(std::string_view name, shell::Mode mode, std::string_view args = "{}") {
    const shell::CommandSpec* spec = shell::find_command(name);
    EXPECT_NE(spec, nullptr) << name;
    if (!spec) return Error{"no command"};
    EXPECT_EQ(spec->mode, mode) << name;
    return spec->run(*app_, *json::parse_json_value(args));
  }
  shell::Reply awaited(std::string_view name, std::string_view args = "{}") {
    return run(name, shell::Mode::awaited, args);
  }
  std::string text_of(const shell::Reply& r) { return r.ok() ? *r : "error: " + r.error(); }

  std::vector<test::RecordedRequest> requests_to(std::string_view prefix) {
    std::vector<test::RecordedRequest> found;
    for (const auto& r : cloud_.server().requests())
      if (r.path.starts_with(prefix)) found.push_back(r);
    return found;
  }
  // The queue is first in, first out: once this event has been posted, every event
  // queued before it has been handled.
  // Events are sent in order: once the marker is in, so is everything queued before it.
  // Counting all requests instead would stop at an earlier event still on its way.
  void drain_telemetry() {
    const auto markers = [&] {
      const std::vector<std::string> events = telemetry_events();
      return std::count(events.begin(), events.end(), "advanced_search_used");
    };
    const auto before = markers();
    ASSERT_EQ(text_of(awaited("send_telemetry_event", R"({"event":"advanced_search_used","count":1})")), "true");
    ASSERT_TRUE(test::wait_until([&] { return markers() > before; }));
  }
  // Ends the sender, so that nothing is posted after this.
  void stop_telemetry() { services().part<TelemetryQueue>().stop(); }
  std::vector<std::string> telemetry_events() {
    std::vector<std::string> events;
    for (const auto& r : requests_to("/api/v1/telemetry"))
      events.push_back(json::parse_json_value(r.body)->find("event")->as_string());
    return events;
  }
  void install_local(const std::string& id, const std::string& version) {
    const fs::path zip = dir_ / (id + "-" + version + ".local.zip");
    connectors::test::write_package(zip, id, version);
    auto installed = connectors::install_connector_package(services(), zip, std::stop_token());
    ASSERT_TRUE(installed.ok()) << installed.error();
  }
  static std::string catalog_of(const std::vector<ConnectorCatalogItem>& items) {
    ConnectorCatalog catalog{1, "quillet-connector-catalog", items};
    return json::to_json(catalog);
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "cloud" / "downloads", ec)) names.push_back(e.path().string());
    return names;
  }
};

TEST_F(CloudCommandsTest, UsageEventsArePostedAsTheyWereSent) {
  cloud_.server().on([](const httplib::Request&, httplib::Response& res) { res.status = 202; });
  EXPECT_EQ(text_of(awaited("send_telemetry_event", R"({"event":"search_used","count":3})")), "true");
  ASSERT_TRUE(test::wait_until([&] { return cloud_.server().request_count() == 1; }));
  const std::string id = test::read_text(dir_ / "cloud" / "installation-id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id, ascii_lower(id));
  const auto sent = cloud_.server().requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/v1/telemetry");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"installationId":")" + id +
                           R"(","appVersion":"0.19.2","event":"search_used","count":3,"os":"windows",)"
                           R"("arch":"x86_64","channel":"stable"})");

  const struct {
    const char* args;
    std::string reply;
  } cases[] = {
      {R"({"event":"Search_used","count":1})", "error: cloud.telemetry_event_invalid"},
      {R"({"event":"search_used","count":0})", "error: cloud.telemetry_event_invalid"},
      {R"({"event":"search_used","count":1000001})", "error: cloud.telemetry_event_invalid"},
      {R"({"event":"no_such_event","count":1})", "error: cloud.telemetry_event_invalid"},
      {R"({"event":"search_used","count":1000000})", "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(awaited("send_telemetry_event", c.args)), c.reply) << c.args;
  for (const char* args : {R"({"event":"search_used","count":-1})", R"({"event":"search_used","count":1.5})",
                           R"({"event":"search_used"})"}) {
    const std::string reply = text_of(awaited("send_telemetry_event", args));
    EXPECT_TRUE(reply.starts_with("error: ") && reply.find("cloud.") == std::string::npos) << args << " " << reply;
  }
  ASSERT_TRUE(test::wait_until([&] { return cloud_.server().request_count() == 2; }));

  drain_telemetry();
  EXPECT_EQ(telemetry_events(), (std::vector<std::string>{"search_used", "search_used", "advanced_search_used"}));
  // The id is the same for every event.
  for (const auto& r : requests_to("/api/v1/telemetry")) EXPECT_NE(r.body.find(id), std::string::npos);
  stop_telemetry();
}

// The opt-out as the program read it at start: a well-formed event is dropped, a
// malformed one still refused, and nothing reaches the cloud.
class CloudCommandsOptedOutTest : public CloudCommandsTest {
 protected:
  ServiceOptions service_options() override {
    ServiceOptions options = CloudCommandsTest::service_options();
    options.environment.variables[kTelemetryOptOutVariable] = " TRUE ";
    return options;
  }
};

TEST_F(CloudCommandsOptedOutTest, EventsAreDroppedButStillChecked) {
  cloud_.server().on([](const httplib::Request&, httplib::Response& res) { res.status = 202; });
  EXPECT_EQ(text_of(awaited("send_telemetry_event", R"({"event":"search_used","count":3})")), "false");
  EXPECT_EQ(text_of(awaited("send_telemetry_event", R"({"event":"Search_used","count":3})")),
            "error: cloud.telemetry_event_invalid");
  stop_telemetry();
  EXPECT_EQ(cloud_.server().request_count(), 0u);
}

TEST_F(CloudCommandsTest, AStalledOrFailingCloudCostsNoReporterAnything) {
  CloudStall stall;
  cloud_.server().on([stall](const httplib::Request&, httplib::Response& res) mutable { stall.hold(res, 500); });
  int accepted = 0, refused = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string reply = text_of(awaited("send_telemetry_event", R"({"event":"folder_opened","count":1})"));
    (reply == "true" ? accepted : refused) += 1;
    EXPECT_TRUE(reply == "true" || reply == "false") << reply;
  }
  EXPECT_GE(accepted, 128);
  EXPECT_LE(accepted, 129);  // 128 waiting, at most one taken out by the sender
  EXPECT_EQ(accepted + refused, 200);
  stall.release();
  // Each accepted event is posted once, its 500 answer ending it: some 130 posts one
  // after another, which a loaded machine under the sanitizers takes well over 10 s for.
  ASSERT_TRUE(test::wait_until(
      [&] { return cloud_.server().request_count() >= static_cast<std::size_t>(accepted); }, std::chrono::minutes(2)));
  services().part<TelemetryQueue>().stop();
  EXPECT_EQ(cloud_.server().request_count(), static_cast<std::size_t>(accepted));
}

TEST_F(CloudCommandsTest, UpdateAllInstallsOnlyOutdatedCompatibleInstalledConnectors) {
  install_local("stock-a", "1.0.0");
  install_local("stock-c", "1.0.0");
  test::PackageShelf shelf(cloud_);
  const auto outdated = shelf.publish("stock-a", "1.1.0");
  const auto not_installed = shelf.publish("stock-b", "1.0.0");
  const auto needs_newer_app = shelf.publish("stock-c", "2.0.0", "99.0.0");
  shelf.serve(catalog_of({outdated, not_installed, needs_newer_app}));

  const json::Value summary = ok_value(awaited("update_all_connectors"));
  EXPECT_EQ(json::write_compact(*summary.find("installed")), R"(["stock-a 1.1.0"])");
  EXPECT_EQ(json::write_compact(*summary.find("skipped")), R"(["stock-b 1.0.0","stock-c 2.0.0"])");
  EXPECT_EQ(json::write_compact(*summary.find("failed")), "[]");
  const std::string text = *awaited("update_all_connectors");
  EXPECT_TRUE(text.starts_with(R"({"installed":[],"skipped":["stock-a 1.1.0","stock-b 1.0.0","stock-c 2.0.0"],)"
                               R"("failed":[],"state":{"connectorsRoot":)"))
      << text;

  const json::Value& state = *summary.find("state");
  std::map<std::string, std::string> active;
  for (const json::Value& c : state.find("connectors")->as_array())
    active[c.find("id")->as_string()] = c.find("activeVersion")->as_string();
  EXPECT_EQ(active, (std::map<std::string, std::string>{{"stock-a", "1.1.0"}, {"stock-c", "1.0.0"}}));
  EXPECT_EQ(requests_to("/downloads/").size(), 1u);
  EXPECT_EQ(requests_to("/api/v1/connectors/catalog").size(), 2u);
  EXPECT_TRUE(leftovers().empty());

  // By id, a connector that is not installed yet is installed; a newer app is refused.
  EXPECT_TRUE(awaited("install_connector_update", R"({"connectorId":"stock-b"})").ok());
  EXPECT_EQ(text_of(awaited("install_connector_update", R"({"connectorId":"stock-c"})")),
            "error: cloud.connector_incompatible: stock-c");
  EXPECT_EQ(text_of(awaited("install_connector_update", R"({"connectorId":"Stock-B"})")),
            "error: cloud.connector_not_published");
  EXPECT_EQ(requests_to("/downloads/").size(), 2u);
}

TEST_F(CloudCommandsTest, RefusalsInstallNothing) {
  test::PackageShelf shelf(cloud_);
  const auto good = shelf.publish("stock-x", "1.2.0");
  auto with = [&](auto edit) {
    ConnectorCatalogItem e = good;
    edit(e);
    return catalog_of({e});
  };
  const std::string host = FakeCloud::kHost;
  const struct {
    const char* name;
    std::string catalog;
    std::string error;
  } cases[] = {
      {"another port",
       with([&](auto& e) { e.url = "https://" + host + ":8443/downloads/connectors/stock-x-1.2.0.zip"; }),
       "cloud.connector_download_url_untrusted"},
      {"dot segments", with([&](auto& e) { e.url = "https://" + host + "/downloads/connectors/../x"; }),
       "cloud.connector_download_url_untrusted"},
      {"encoded dot segments", with([&](auto& e) { e.url = "https://" + host + "/downloads/connectors/%2e%2e/x"; }),
       "cloud.connector_download_url_untrusted"},
      {"signature without its last =", with([](auto& e) { e.signature.pop_back(); }),
       "cloud.connector_signature_invalid: stock-x"},
      {"manifest of another version", catalog_of({shelf.publish("stock-x", "1.3.0", "0.1.0", "", "1.3.1")}),
       "cloud.connector_catalog_package_mismatch: stock-x"},
      {"catalog version 2", R"({"version":2,"schema":"quillet-connector-catalog","connectors":[]})",
       "cloud.connector_catalog_unsupported"},
      {"catalog above 4 MiB", std::string(4 * 1024 * 1024 + 1, ' '),
       "cloud.connector_catalog_invalid: the answer is longer than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    shelf.serve(c.catalog);
    EXPECT_EQ(text_of(awaited("install_connector_update", R"({"connectorId":"stock-x"})")), "error: " + c.error)
        << c.name;
    const std::string all = text_of(awaited("update_all_connectors"));
    const bool whole_catalog = c.error.starts_with("cloud.connector_catalog_unsupported") ||
                               c.error.starts_with("cloud.connector_catalog_invalid");
    if (whole_catalog)
      EXPECT_EQ(all, "error: " + c.error) << c.name;
    else
      EXPECT_TRUE(all.starts_with(R"({"installed":[],"skipped":["stock-x )")) << c.name << " " << all;
  }
  // A declared length one byte above 128 MiB is refused before its body.
  cloud_.server().on([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/v1/connectors/catalog") return res.set_content(catalog_of({good}), "application/json");
    res.set_content_provider(134217729, "application/zip", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("PK", 2);
      return false;
    });
  });
  EXPECT_EQ(text_of(awaited("install_connector_update", R"({"connectorId":"stock-x"})")),
            "error: cloud.connector_download_too_large");
  EXPECT_TRUE(ok_value(awaited("check_connector_updates")).as_array().at(0).find("installedVersion")->is_null());
  EXPECT_TRUE(leftovers().empty());

  // An upper-case digest matches.
  ConnectorCatalogItem upper = good;
  upper.sha256 = ascii_upper(upper.sha256);
  shelf.serve(catalog_of({upper}));
  EXPECT_TRUE(awaited("install_connector_update", R"({"connectorId":"stock-x"})").ok());
}

TEST_F(CloudCommandsTest, CheckOrdersByLowerCasedTitle) {
  test::PackageShelf shelf(cloud_);
  shelf.serve(catalog_of({shelf.publish("t-beta", "1.0.0", "0.1.0", "beta"),
                          shelf.publish("t-alpha-upper", "1.0.0", "0.1.0", "Alpha"),
                          shelf.publish("t-alpha", "1.0.0", "0.99.0", "alpha")}));
  install_local("t-beta", "1.0.0");
  const std::string reply = text_of(awaited("check_connector_updates"));
  EXPECT_EQ(reply,
            R"([{"id":"t-alpha-upper","title":"Alpha","installedVersion":null,"availableVersion":"1.0.0",)"
            R"("minAppVersion":"0.1.0","compatible":true,"alreadyInstalled":false},)"
            R"({"id":"t-alpha","title":"alpha","installedVersion":null,"availableVersion":"1.0.0",)"
            R"("minAppVersion":"0.99.0","compatible":false,"alreadyInstalled":false},)"
            R"({"id":"t-beta","title":"beta","installedVersion":"1.0.0","availableVersion":"1.0.0",)"
            R"("minAppVersion":"0.1.0","compatible":true,"alreadyInstalled":true}])");
  EXPECT_TRUE(requests_to("/downloads/").empty());
}

TEST_F(CloudCommandsTest, StatusAndAnUnusableSetup) {
  cloud_.server().on([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":1,"schema":"quillet-connector-catalog","connectors":[]})", "application/json");
  });
  EXPECT_EQ(text_of(run("get_cloud_status", shell::Mode::sync)),
            R"({"apiConfigured":true,"appUpdaterConfigured":true,"appUpdateInstallSupported":false,)"
            R"("connectorUpdatesConfigured":true,"apiUrl":"https://cloud.quillet.test/api/v1"})");
  EXPECT_EQ(requests_to("/api/v1/connectors/").size(), 0u);
}

// A context whose start-up record has a signing key that does not decode, or a base
// that is not https: the cloud as a build with such constants has it.
class CloudCommandsWithRecordTest : public CloudCommandsTest {
 protected:
  virtual std::map<std::string, std::string> changes() const = 0;
  ServiceOptions service_options() override {
    ServiceOptions options = CloudCommandsTest::service_options();
    for (const auto& [name, value] : changes()) options.environment.variables.insert_or_assign(name, value);
    return options;
  }
};
class CloudCommandsWithBadKeyTest : public CloudCommandsWithRecordTest {
  std::map<std::string, std::string> changes() const override {
    return {{"QUILLET_TEST_CLOUD_SIGNING_KEY", "bm90IGEga2V5\n"}};
  }
};
class CloudCommandsWithHttpBaseTest : public CloudCommandsWithRecordTest {
  std::map<std::string, std::string> changes() const override {
    return {{"QUILLET_TEST_CLOUD_BASE_URL", "http://cloud.quillet.test/api/v1"}};
  }
};

TEST_F(CloudCommandsWithBadKeyTest, StatusAndAnUnusableSetup) {
  cloud_.server().on([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":1,"schema":"quillet-connector-catalog","connectors":[]})", "application/json");
  });
  EXPECT_EQ(text_of(run("get_cloud_status", shell::Mode::sync)),
            R"({"apiConfigured":true,"appUpdaterConfigured":true,"appUpdateInstallSupported":false,)"
            R"("connectorUpdatesConfigured":false,"apiUrl":"https://cloud.quillet.test/api/v1"})");
  EXPECT_EQ(text_of(awaited("install_connector_update", R"({"connectorId":"stock-x"})")),
            "error: cloud.connector_updates_not_configured");
  EXPECT_EQ(text_of(awaited("update_all_connectors")), "error: cloud.connector_updates_not_configured");
  EXPECT_EQ(text_of(awaited("check_connector_updates")), "[]");
  drain_telemetry();
  // Only the check asked for the catalog and counted its attempt.
  EXPECT_EQ(requests_to("/api/v1/connectors/").size(), 1u);
  EXPECT_EQ(telemetry_events(), (std::vector<std::string>{"connector_update_checked", "advanced_search_used"}));
}

TEST_F(CloudCommandsWithHttpBaseTest, StatusAndAnUnusableSetup) {
  EXPECT_EQ(text_of(run("get_cloud_status", shell::Mode::sync)),
            R"({"apiConfigured":false,"appUpdaterConfigured":false,"appUpdateInstallSupported":false,)"
            R"("connectorUpdatesConfigured":false,"apiUrl":null})");
  EXPECT_EQ(text_of(awaited("check_connector_updates")), "error: cloud.not_configured");
  stop_telemetry();
}

}  // namespace
}  // namespace quillet::cloud
