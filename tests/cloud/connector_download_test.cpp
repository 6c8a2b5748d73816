/*
 * Drives a connector download from catalog entry to installed connector, against a fake cloud and
 * a temporary profile. A test publishes a package, which yields its catalog entry, usually alters
 * the entry or the server's answer, and calls download_connector_package. It then checks the
 * error, the number of requests, the installed connectors and the files left in the download
 * folder; the request count tells whether a refusal came before or after the transfer. The last
 * test calls the verification directly with a key pair of its own.
 */
#include "cloud/connector_download.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connector_package_support.h"
#include "connectors/registry.h"
#include "lib/base64.h"
#include "lib/text.h"
#include "platform/test_support.h"
#include "services/services.h"

namespace quillet::cloud {
namespace {

namespace fs = std::filesystem;
using test::FakeCloud;
using test::PackageShelf;

// Gives success a text of its own, so a refusal that wrongly succeeds shows up as a plain string
// mismatch.
std::string error_text(const Result<ConnectorListing>& r) { return r.ok() ? "<installed>" : r.error(); }

class ConnectorDownloadTest : public ::testing::Test {
 protected:
  test::ScopedEnv opt_out_{kTelemetryOptOutVariable, std::nullopt};
  FakeCloud cloud_;
  PackageShelf shelf_{cloud_};
  test::TempDir dir_;
  // A context whose start-up record names the fake cloud, with `changes` on top.
  ServiceOptions cloud_options(const std::map<std::string, std::string>& changes = {}) {
    ServiceOptions options;
    options.environment = cloud_.add_to(std::move(options.environment));
    // insert_or_assign lets a change replace a value the fake cloud has already set; a plain
    // insert would keep the old one.
    for (const auto& [name, value] : changes) options.environment.variables.insert_or_assign(name, value);
    return options;
  }
  // Declared last because its initialiser uses the temporary folder and, through cloud_options(),
  // the fake cloud. Both have to exist before it and outlive it.
  Services services_{ProfileLayout(dir_.path()), cloud_options()};

  // Reads the profile again, so a test can compare what is really installed with what the download
  // returned.
  ConnectorListing installed() { return *connectors::list_installed_connectors(services_); }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a download folder that was never created gives an empty range instead
    // of an exception, so "no folder" and "no files" look the same.
    for (const auto& e : fs::directory_iterator(dir_ / "cloud" / "downloads", ec)) names.push_back(e.path().string());
    return names;
  }
};

TEST_F(ConnectorDownloadTest, AVerifiedPackageIsInstalledAndItsFileRemoved) {
  ConnectorCatalogItem entry = shelf_.publish("stock-x", "1.2.0");
  entry.sha256 = ascii_upper(entry.sha256);  // either case matches
  entry.url += "?token=abc";                  // the query is not judged
  // Space around the signature is ignored. Editing the entry after publishing does no harm,
  // because the signature covers the package bytes and not the catalog fields.
  entry.signature = " " + entry.signature + "\n";
  shelf_.serve();
  auto listing = download_connector_package(services_, entry);
  ASSERT_TRUE(listing.ok()) << listing.error();
  ASSERT_EQ(listing->connectors.size(), 1u);
  EXPECT_EQ(listing->connectors[0].active_version, "1.2.0");
  // The returned listing has to match a fresh read, so callers can use it without listing again.
  EXPECT_EQ(*listing, installed());
  const auto requests = cloud_.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/downloads/connectors/stock-x-1.2.0.zip");
  EXPECT_EQ(requests[0].query, "token=abc");
  EXPECT_FALSE(requests[0].has_header("Accept"));
  EXPECT_TRUE(leftovers().empty());

  // Installed, intact and usable: only activated, nothing fetched, whatever the URL.
  ConnectorCatalogItem again = entry;
  // This host would be refused if it were looked at. Success shows that the check for an installed
  // version comes before the one on the URL, and the count stays at one request.
  again.url = "https://elsewhere.example/x.zip";
  ASSERT_TRUE(download_connector_package(services_, again).ok());
  EXPECT_EQ(cloud_.server().request_count(), 1u);
}

TEST_F(ConnectorDownloadTest, TwoDownloadsOfOneVersionFetchItOnce) {
  const ConnectorCatalogItem entry = shelf_.publish("stock-x", "1.2.0");
  shelf_.serve();
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them; no lock is needed.
  std::vector<std::string> outcomes(4);
  {
    // The threads join when this inner block ends, so the outcomes are complete before they are
    // read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      threads.emplace_back([&, i] { outcomes[i] = error_text(download_connector_package(services_, entry)); });
  }
  for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, "<installed>");
  // The first installs; the others find that version installed and only activate it.
  EXPECT_EQ(cloud_.server().request_count(), 1u);
  EXPECT_EQ(installed().connectors.at(0).versions.size(), 1u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ConnectorDownloadTest, RefusedPackagesInstallNothing) {
  const ConnectorCatalogItem good = shelf_.publish("stock-x", "1.2.0");
  const ConnectorCatalogItem other = shelf_.publish("stock-y", "1.0.0");
  // The entry announces 1.3.0 while the manifest inside the package says 1.3.1. Digest and
  // signature still match, so the mismatch is found only after those checks have passed.
  const ConnectorCatalogItem wrong_version = shelf_.publish("stock-x", "1.3.0", "0.1.0", "", "1.3.1");
  const ConnectorCatalogItem too_new = shelf_.publish("stock-x", "1.4.0", "99.0.0");
  const std::string path = "/downloads/connectors/stock-x-1.2.0.zip";
  const std::string host = FakeCloud::kHost;
  // The raw 64 bytes, from which the rows below make signatures one byte short and one byte long
  // that are still valid base64.
  const std::string sig64 = *base64_decode(good.signature);
  using Edit = std::function<void(ConnectorCatalogItem&)>;
  // Both helpers capture their text by value, because the returned function runs long after the
  // parameter is gone.
  auto url = [](std::string u) -> Edit { return [u](ConnectorCatalogItem& e) { e.url = u; }; };
  auto sig = [](std::string s) -> Edit { return [s](ConnectorCatalogItem& e) { e.signature = s; }; };
  // The request count separates the stages: a bad id or URL costs 0 requests, while digest,
  // signature, manifest and compatibility are judged after 1. The URL must match the cloud's
  // scheme, host, port and connector folder, with case significant in the path and dot segments
  // refused even when percent-encoded. Base64 of 64 bytes ends in two "=", so dropping one leaves
  // 87 characters and an invalid encoding.
  const struct {
    const char* name;
    ConnectorCatalogItem entry;
    Edit edit;
    std::string error;
    std::size_t requests;
  } cases[] = {
      {"another port", good, url("https://" + host + ":8443" + path), "cloud.connector_download_url_untrusted", 0},
      {"another host", good, url("https://other.quillet.test" + path), "cloud.connector_download_url_untrusted", 0},
      {"another scheme", good, url("http://" + host + path), "cloud.connector_download_url_untrusted", 0},
      {"another folder", good, url("https://" + host + "/downloads/other/x.zip"),
       "cloud.connector_download_url_untrusted", 0},
      {"under the api path", good, url("https://" + host + "/api/v1" + path), "cloud.connector_download_url_untrusted",
       0},
      {"dot segments", good, url("https://" + host + "/downloads/connectors/../x"),
       "cloud.connector_download_url_untrusted", 0},
      {"encoded dot segments", good, url("https://" + host + "/downloads/connectors/%2e%2e/x"),
       "cloud.connector_download_url_untrusted", 0},
      {"folder in capitals", good, url("https://" + host + "/Downloads/Connectors/x.zip"),
       "cloud.connector_download_url_untrusted", 0},
      {"relative", good, url(path), "cloud.connector_download_url: ", 0},
      {"id that is no plain id", good, [](ConnectorCatalogItem& e) { e.id = "../stock-x"; },
       "cloud.connector_catalog_package_mismatch: ../stock-x", 0},
      {"signature without its last =", good, sig(good.signature.substr(0, good.signature.size() - 1)),
       "cloud.connector_signature_invalid: stock-x", 1},
      {"signature of 63 bytes", good, sig(base64_encode(sig64.substr(0, 63))),
       "cloud.connector_signature_invalid: stock-x", 1},
      {"signature of 65 bytes", good, sig(base64_encode(sig64 + "x")), "cloud.connector_signature_invalid: stock-x", 1},
      {"signature of another package", good, sig(other.signature), "cloud.connector_signature_invalid: stock-x", 1},
      {"digest of another package", good, [&](ConnectorCatalogItem& e) { e.sha256 = other.sha256; },
       "cloud.connector_sha256_mismatch: stock-x", 1},
      {"digest one digit short", good, [](ConnectorCatalogItem& e) { e.sha256.pop_back(); },
       "cloud.connector_sha256_mismatch: stock-x", 1},
      {"missing package", good, url("https://" + host + "/downloads/connectors/none.zip"),
       "cloud.connector_download_status: HTTP status 404 Not Found", 1},
      {"manifest of another version", wrong_version, {}, "cloud.connector_catalog_package_mismatch: stock-x", 1},
      {"needs a newer application", too_new, {}, "cloud.connector_incompatible: stock-x", 1},
  };
  shelf_.serve();
  for (const auto& c : cases) {
    ConnectorCatalogItem entry = c.entry;
    // Rows that use their entry unchanged have an empty function here, and calling that would
    // throw.
    if (c.edit) c.edit(entry);
    // The server's count runs on across rows, so each row looks at the difference.
    const std::size_t before = cloud_.server().request_count();
    EXPECT_EQ(error_text(download_connector_package(services_, entry)).substr(0, c.error.size()), c.error) << c.name;
    EXPECT_EQ(cloud_.server().request_count() - before, c.requests) << c.name;
    // The profile is shared by all rows, so one wrongly installed package would also fail the rows
    // after it.
    EXPECT_TRUE(installed().connectors.empty()) << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(ConnectorDownloadTest, OversizedAnswersAreRefusedWhileArriving) {
  const ConnectorCatalogItem entry = shelf_.publish("stock-x", "1.2.0");
  // Declared too long: refused at the head. The body breaks off after two bytes, so
  // a reader that went on would fail with a transfer error instead.
  cloud_.server().on([](const httplib::Request&, httplib::Response& res) {
    // Announces one byte more than allowed but never sends that much.
    res.set_content_provider(kMaxConnectorPackageBytes + 1, "application/zip", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("PK", 2);
      return false;
    });
  });
  EXPECT_EQ(error_text(download_connector_package(services_, entry)), "cloud.connector_download_too_large");
  // Undeclared: refused by the running total once a piece would cross the limit.
  cloud_.server().on([](const httplib::Request&, httplib::Response& res) {
    // The provider is called many times after this handler has returned, so the running total
    // lives on the heap and is shared with it.
    auto sent = std::make_shared<std::uint64_t>(0);
    res.set_chunked_content_provider("application/zip", [sent](size_t, httplib::DataSink& sink) {
      static const std::string piece(1 << 20, 'z');
      // Ends the answer once more than the limit has gone out. A client without a limit would then
      // receive a complete body and fail with another error, not hang.
      if (*sent > kMaxConnectorPackageBytes) {
        sink.done();
        return true;
      }
      *sent += piece.size();
      return sink.write(piece.data(), piece.size());
    });
  });
  EXPECT_EQ(error_text(download_connector_package(services_, entry)), "cloud.connector_download_too_large");
  // A redirect is not followed: its body is taken as the package.
  cloud_.server().on([](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/downloads/connectors/stock-x-1.2.0.zip");
    res.set_content("moved", "text/plain");
  });
  // The five bytes of the body reach the digest check, so a 302 is not treated as a failed status.
  EXPECT_EQ(error_text(download_connector_package(services_, entry)), "cloud.connector_sha256_mismatch: stock-x");
  // One request per download: neither the refusals nor the redirect lead to a second one.
  EXPECT_EQ(cloud_.server().request_count(), 3u);
  EXPECT_TRUE(installed().connectors.empty());
}

TEST_F(ConnectorDownloadTest, AnUnusableKeyRefusesAfterTheTransfer) {
  const ConnectorCatalogItem entry = shelf_.publish("stock-x", "1.2.0");
  shelf_.serve();
  // A missing key, one too short and one that is not base64 all give the same error. Four base64
  // characters hold three bytes, whereas an Ed25519 public key has 32.
  for (const char* key : {"", "AAAA\n", "not base64\n"}) {
    // A fresh profile for each key keeps the installed list independent of the other rounds.
    test::TempDir other;
    Services keyless{ProfileLayout(other.path()), cloud_options({{"QUILLET_TEST_CLOUD_SIGNING_KEY", key}})};
    EXPECT_EQ(error_text(download_connector_package(keyless, entry)), "cloud.connector_updates_not_configured");
    EXPECT_TRUE(connectors::list_installed_connectors(keyless)->connectors.empty()) << key;
  }
  // Three keys, three requests: the package is fetched before the key is judged.
  EXPECT_EQ(cloud_.server().request_count(), 3u);
  EXPECT_TRUE(installed().connectors.empty());
}

TEST(ConnectorPackageVerification, SizeLimitIsInclusive) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // sodium_init returns 1 when the library is already initialised, which is fine here; only a
  // negative value is a failure.
  ASSERT_GE(sodium_init(), 0);
  crypto_sign_keypair(pk, sk);
  // The length is given explicitly because a raw key may contain zero bytes, which would cut a C
  // string short.
  const std::string key(reinterpret_cast<const char*>(pk), sizeof pk);
  // Computes digest and signature anew for whatever bytes it gets, so both match at either size
  // and the length is the one thing that can cause a refusal.
  auto entry_for = [&](const std::string& bytes) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sk);
    return ConnectorCatalogItem{"stock-x", "X", "1.0.0", "0.1.0", "u", sha256_hex(bytes),
                                base64_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig))};
  };
  // Exactly the limit, which must pass; the byte added below takes it one over.
  std::string bytes(kMaxConnectorPackageBytes, '\x01');
  EXPECT_TRUE(verify_connector_package(entry_for(bytes), bytes, key).ok());
  bytes.push_back('\x01');
  auto over = verify_connector_package(entry_for(bytes), bytes, key);
  EXPECT_EQ(over.ok() ? "<verified>" : over.error(), "cloud.connector_download_too_large");
}

}  // namespace
}  // namespace quillet::cloud
