#pragma once
// Where the program meets the maker's cloud API: the built-in base URL and the
// addresses made from it, the HTTP client each cloud operation builds for itself,
// and the cloud state kept in the profile's `cloud` folder (installation id,
// downloaded connector packages).
//
// The base URL and the connector-signing key are build constants. A build whose
// constants are empty or malformed runs with the cloud switched off; every caller
// treats that as a normal state (err::cloud_not_configured), never as a fault.
//
// The errors of the cloud services are bare texts: a dotted key, optionally ": "
// and a detail, without the program's "quillet:" prefix.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/file_io.h"
#include "lib/program_environment.h"
#include "lib/result.h"

namespace quillet::http {
class Client;
}

namespace quillet::cloud {

// The cloud's contract fixes these: the release channel and the platform the
// program reports itself as.
inline constexpr std::string_view kCloudChannel = "stable";
inline constexpr std::string_view kCloudOs = "windows";
inline constexpr std::string_view kCloudArch = "x86_64";

// The cloud this run talks to, taken once from the start-up record: the built-in
// base URL and signing key, which a test build's QUILLET_TEST_CLOUD_BASE_URL and
// QUILLET_TEST_CLOUD_SIGNING_KEY replace when set, and a test build's CA file and
// connection route to a loopback fake (QUILLET_TEST_CLOUD_CA_FILE,
// QUILLET_TEST_CLOUD_CONNECT_TO). A release build reads none of these variables.
struct CloudEndpoint {
  std::string base_text;
  std::string signing_key_text;
  // Test builds only; empty for none.
  std::string test_ca_file;
  std::string test_connect_to;
};
CloudEndpoint cloud_endpoint(const ProgramEnvironment& environment);

// The usable base from a candidate text: it must parse as an absolute https URL
// without user name or password; the text itself, trailing "/" removed, is the
// base (not the parser's re-serialisation).
std::optional<std::string> usable_cloud_base_url(std::string_view text);
// The endpoint's base URL when it is usable.
std::optional<std::string> cloud_api_base_url(const CloudEndpoint& endpoint);

// 32 key bytes from the Base64 text, trimmed of white space and strictly padded.
std::optional<std::string> decode_signing_public_key(std::string_view text);
// The endpoint's connector-signing key; nothing when it does not decode to 32 bytes.
std::optional<std::string> connector_signing_public_key(const CloudEndpoint& endpoint);

// base + "/app/update/stable/{{target}}/{{arch}}/{{current_version}}", the
// placeholders left for the updater; err::cloud_not_configured without a base.
Result<std::string> app_update_endpoint(const CloudEndpoint& endpoint);

// A new client for one cloud operation: `timeout_seconds` for the whole exchange,
// redirects handed back as answers, no header of the client's own; a test build
// trusts and routes as the endpoint says. Error: err::cloud_http_client and the
// client's message.
Result<http::Client> cloud_http_client(const CloudEndpoint& endpoint, int timeout_seconds);
// The same with a total limit and an idle limit (no byte for that long), each zero
// for none.
Result<http::Client> cloud_http_client(const CloudEndpoint& endpoint, std::chrono::milliseconds total,
                                       std::chrono::seconds idle);

// <data root>/cloud.
std::filesystem::path cloud_state_dir(const std::filesystem::path& data_root);

// The id this installation reports, read from cloud/installation-id every time; a
// missing, unreadable or non-UUID file is replaced by a new lower-case UUID without
// line end, its folder made and the file replaced through `io`. Errors:
// err::cloud_state_directory and the system's message, or the atomic writer's error
// when a new id cannot be stored.
Result<std::string> load_installation_id(FileIo& io, const std::filesystem::path& data_root);

// cloud/downloads, the folder of connector_download_path.
std::filesystem::path connector_downloads_dir(const std::filesystem::path& data_root);

// A fresh file name in cloud/downloads (created with its parents):
// "<id>-<version>-<uuid>.quillet-connector". The file is not created.
// Error: err::cloud_download_directory and the system's message.
Result<std::filesystem::path> connector_download_path(const std::filesystem::path& data_root, std::string_view id,
                                                      std::string_view version);

// "<status> <reason phrase>", the detail of a status error.
std::string http_status_text(int status);

}  // namespace quillet::cloud
