/*
 * Turns the build's cloud settings into usable addresses, keys and HTTP clients, and looks after
 * the cloud folder of the profile. cloud_endpoint only collects raw texts; the base URL and the
 * key are checked each time a caller asks for them, so a bad setting shows up there as an absent
 * value. The installation id and the download names both live under cloud_state_dir, and the
 * functions that need a folder create it themselves.
 */
#include "cloud/endpoint.h"

#include <chrono>
#include <system_error>

#include "lib/atomic_write.h"
#include "lib/base64.h"
#include "lib/errors.h"
#include "lib/http.h"
#include "lib/read_file.h"
#include "lib/text.h"
#include "lib/url.h"
#include "lib/uuid.h"

namespace quillet::cloud {
namespace {

namespace fs = std::filesystem;

// Both build macros must expand to string literals: the key is joined to its line end by placing
// two literals side by side.
constexpr const char* kBuiltInBaseUrl = QUILLET_CLOUD_API_BASE_URL;
// Stored as the key file holds it: Base64 and a line end.
constexpr const char* kBuiltInSigningKey = QUILLET_CLOUD_SIGNING_KEY "\n";
constexpr std::size_t kSigningKeyBytes = 32;

// Test builds point the cloud at a loopback fake through the environment; a
// release build never reads these variables.
std::optional<std::string> test_override(const ProgramEnvironment& environment, std::string_view name) {
#if QUILLET_TEST_BUILD
  return environment.value(name);
#else
  static_cast<void>(environment);
  static_cast<void>(name);
  return std::nullopt;
#endif
}

}  // namespace

CloudEndpoint cloud_endpoint(const ProgramEnvironment& environment) {
  CloudEndpoint endpoint;
  // An override that is set wins even when its text is unusable: value_or falls back only when
  // there is no value, so a malformed test URL leaves the cloud unconfigured and does not bring
  // back the built-in one.
  endpoint.base_text = test_override(environment, "QUILLET_TEST_CLOUD_BASE_URL").value_or(kBuiltInBaseUrl);
  endpoint.signing_key_text = test_override(environment, "QUILLET_TEST_CLOUD_SIGNING_KEY").value_or(kBuiltInSigningKey);
  endpoint.test_ca_file = test_override(environment, "QUILLET_TEST_CLOUD_CA_FILE").value_or("");
  endpoint.test_connect_to = test_override(environment, "QUILLET_TEST_CLOUD_CONNECT_TO").value_or("");
  return endpoint;
}

std::optional<std::string> usable_cloud_base_url(std::string_view text) {
  auto parsed = parse_url(text);
  // The parsed form serves only for these checks. All trailing slashes then go, so a text ending
  // in "/api//" becomes one ending in "/api", and paths that start with "/" can be appended
  // without doubling it.
  if (!parsed || parsed->has_credentials() || parsed->scheme != "https") return std::nullopt;
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> cloud_api_base_url(const CloudEndpoint& endpoint) {
  return usable_cloud_base_url(endpoint.base_text);
}

std::optional<std::string> decode_signing_public_key(std::string_view text) {
  // The trim matters for the built-in key too, which carries a line end. A 32-byte key is 44
  // Base64 characters including one "="; a text that decodes to any other length is refused.
  auto bytes = base64_decode(trim_unicode_whitespace(text));
  if (!bytes || bytes->size() != kSigningKeyBytes) return std::nullopt;
  return bytes;
}

std::optional<std::string> connector_signing_public_key(const CloudEndpoint& endpoint) {
  return decode_signing_public_key(endpoint.signing_key_text);
}

Result<std::string> app_update_endpoint(const CloudEndpoint& endpoint) {
  auto base = cloud_api_base_url(endpoint);
  if (!base) return fail_bare(err::cloud_not_configured);
  // An ordinary string, not a format call, so the doubled braces reach the updater exactly as
  // written.
  return *base + "/app/update/stable/{{target}}/{{arch}}/{{current_version}}";
}

Result<http::Client> cloud_http_client(const CloudEndpoint& endpoint, int timeout_seconds) {
  // Seconds convert to the milliseconds of the other overload without loss, and the zero means no
  // idle limit: only the total time bounds the exchange.
  return cloud_http_client(endpoint, std::chrono::seconds(timeout_seconds), std::chrono::seconds(0));
}

Result<http::Client> cloud_http_client(const CloudEndpoint& endpoint, std::chrono::milliseconds total,
                                       std::chrono::seconds idle) {
  http::ClientOptions options;
  options.timeout = total;
  options.idle_timeout = idle;
  options.no_default_accept = true;
#if QUILLET_TEST_BUILD
  options.test_ca_file = endpoint.test_ca_file;
  if (!endpoint.test_connect_to.empty()) options.test_connect_to.push_back(endpoint.test_connect_to);
#else
  static_cast<void>(endpoint);
#endif
  auto client = http::Client::create(std::move(options));
  if (!client) return fail_bare(err::cloud_http_client, client.error());
  return client;
}

fs::path cloud_state_dir(const fs::path& data_root) { return data_root / "cloud"; }

Result<std::string> load_installation_id(FileIo& io, const fs::path& data_root) {
  const fs::path dir = cloud_state_dir(data_root);
  // Done before the read, so a folder that cannot be made is an error even on a run that would
  // have found a stored id.
  if (std::error_code ec = io.create_folders(dir, Durability::replace))
    return fail_bare(err::cloud_state_directory, ec.message());
  const fs::path file = dir / "installation-id";
  std::string stored;
  if (read_whole_file(file, stored) == 0) {
    std::string trimmed = trim_unicode_whitespace(utf8_lossy(stored));
    // Kept as the user's file has it: another UUID form is still this installation.
    if (normalize_send_group_id(trimmed)) return trimmed;
  }
  std::string id = new_uuid_v4();
  // The new id is handed out only once it is stored. Returning it after a failed write would let
  // the same installation report a different id at each call.
  if (auto written = write_file_atomic(io, file, id, kUmaskFileMode); !written) return fail(written.error());
  return id;
}

fs::path connector_downloads_dir(const fs::path& data_root) { return cloud_state_dir(data_root) / "downloads"; }

Result<fs::path> connector_download_path(const fs::path& data_root, std::string_view id, std::string_view version) {
  const fs::path dir = connector_downloads_dir(data_root);
  std::error_code ec;
  // A folder that already exists is not an error for create_directories, so repeated downloads
  // pass here. The UUID in the name keeps two downloads of the same version apart.
  fs::create_directories(dir, ec);
  if (ec) return fail_bare(err::cloud_download_directory, ec.message());
  return dir / (std::string(id) + "-" + std::string(version) + "-" + new_uuid_v4() + ".quillet-connector");
}

// For example, 404 gives "HTTP status 404 Not Found"; a status without a known phrase ends after
// the number, with no trailing space.
std::string http_status_text(int status) {
  std::string_view reason = http::reason_phrase(static_cast<uint16_t>(status));
  return "HTTP status " + std::to_string(status) + (reason.empty() ? std::string() : " " + std::string(reason));
}

}  // namespace quillet::cloud
