/*
 * Brings one connector version from a catalog entry to an active installation. A working copy
 * already present is just activated; otherwise the address is checked, the body read within a size
 * limit and its hash and signature verified in memory. Only then is it written to a temporary
 * file, compared with the entry by its own metadata, and installed. That order matters: unverified
 * bytes must not reach the disk or the installer. A mutex shared through the services is held for
 * the whole run.
 */
#include "cloud/connector_download.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "cloud/endpoint.h"
#include "connectors/install.h"
#include "connectors/registry.h"
#include "lib/base64.h"
#include "lib/errors.h"
#include "lib/http.h"
#include "lib/semver.h"
#include "lib/sha256.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "services/services.h"

namespace quillet::cloud {
namespace {

namespace fs = std::filesystem;

constexpr int kDownloadTimeoutSeconds = 120;
constexpr std::string_view kDownloadPath = "/downloads/connectors/";
constexpr std::size_t kMaxPlainIdLength = 64;
constexpr std::size_t kSignatureBytes = 64;

// One download at a time in the program: a second request for a version that the
// first is installing finds it installed and only activates it.
struct ConnectorDownloadLock {
  std::mutex mutex;
};

Error too_large() { return fail_bare(err::cloud_connector_download_too_large); }

// The permitted characters include no slash and no dot, which matters because the id becomes part
// of a file name.
bool plain_connector_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxPlainIdLength && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// The declared length is refused before any byte of the body is read.
bool declares_too_much(const http::Headers& headers) {
  const std::string* length = http::find_header(headers, "Content-Length");
  if (!length) return false;
  const std::string text = trim_unicode_whitespace(*length);
  std::uint64_t declared = 0;
  // The whole text must be a number: "12abc" counts as undeclared and is left to the running count
  // in read_package. A number too large for 64 bits is above the limit in any case.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == text.data() + text.size() && declared > kMaxConnectorPackageBytes;
}

Result<std::string> read_package(http::Response& response, std::stop_token stop) {
  if (declares_too_much(response.headers())) return too_large();
  std::string bytes;
  for (;;) {
    // There are three ways out: an empty outer result means `stop` fired, an inner error means the
    // transfer failed, and an empty chunk marks the end of the body.
    auto chunk = response.read_chunk(stop);
    if (!chunk) return fail_code_only(err::automationPreparationCancelled);
    if (!*chunk) return fail_bare(err::cloud_connector_download, chunk->error());
    if ((*chunk)->empty()) return bytes;
    // Tested before appending, so `bytes` stays within the limit and the subtraction can't wrap.
    // If the limit were 100 with 90 bytes held, a chunk of 10 would fit and one of 11 would be
    // refused.
    if ((*chunk)->size() > kMaxConnectorPackageBytes - bytes.size()) return too_large();
    bytes += **chunk;
  }
}

// A fresh file with the bytes; a half-written one is removed.
Status write_package_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes the call fail if the name exists, even as a symbolic link, so no other file is
  // overwritten; mode 0600 keeps the file to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail_bare(err::cloud_connector_temp_write, std::system_category().message(errno));
  int error = 0;
  for (std::size_t done = 0; done < bytes.size();) {
    // One call may take only part of the data, so the loop goes on from `done`; a call interrupted
    // by a signal is repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Closing can reveal a late write error. An earlier error is kept instead, since it is the
  // cause, and it was saved because later calls may change errno.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) return ok_status();
  std::error_code ignored;
  fs::remove(path, ignored);
  return fail_bare(err::cloud_connector_temp_write, std::system_category().message(error));
}

// Inspects, matches against the entry and installs the written package.
Result<ConnectorListing> install_downloaded(Services& services, const ConnectorCatalogItem& item, const fs::path& file) {
  auto info = connectors::inspect_connector_package(file);
  if (!info) return info.take_error();
  // The signature covers the bytes alone, not the entry's id or versions. Without this comparison,
  // a correctly signed package of another connector or version would be installed under this
  // entry.
  if (info->id != item.id || info->version != item.version || info->min_app_version != item.min_app_version)
    return fail_bare(err::cloud_connector_catalog_package_mismatch, item.id);
  if (!info->compatible) return fail_bare(err::cloud_connector_incompatible, item.id);
  return connectors::install_connector_package(services, file, services.exit_token());
}

}  // namespace

// Takes the name apart from its end, because id and version have no fixed length: the suffix, a
// 36-character uuid, a hyphen, and then the id and version joined by a hyphen.
bool is_connector_download_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".quillet-connector";
  constexpr std::size_t kUuidLength = 36;
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  // The length test comes first: it guarantees at least 37 characters, so the index of the hyphen
  // can't wrap below zero.
  if (name.size() < kUuidLength + 1 || name[name.size() - kUuidLength - 1] != '-') return false;
  const std::string_view uuid = name.substr(name.size() - kUuidLength);
  // The uuid must already have the spelling that normalizing gives; another spelling of the same
  // value is refused.
  if (normalize_send_group_id(uuid) != uuid) return false;
  // For "alpha-2-1.0.0", the first split gives "alpha" and "2-1.0.0", which is no version; the
  // second gives "alpha-2" and "1.0.0" and is accepted.
  name.remove_suffix(kUuidLength + 1);
  // Both an id and a version may hold hyphens: one split must give both.
  for (std::size_t dash = name.find('-'); dash != std::string_view::npos; dash = name.find('-', dash + 1))
    if (plain_connector_id(name.substr(0, dash)) && is_semantic_version(name.substr(dash + 1))) return true;
  return false;
}

Result<ParsedUrl> check_connector_download_url(const CloudEndpoint& endpoint, std::string_view url) {
  auto base_text = cloud_api_base_url(endpoint);
  if (!base_text) return fail_bare(err::cloud_not_configured);
  auto base = parse_url(*base_text);
  if (!base) return fail_bare(err::cloud_invalid_api_url, base.error());
  auto parsed = parse_url(url);
  if (!parsed) return fail_bare(err::cloud_connector_download_url, parsed.error());
  // Scheme, host and port are compared as parsed parts, not as a text prefix, so a longer host
  // that merely begins like the right one does not pass.
  const bool same_origin = parsed->scheme == base->scheme && parsed->host == base->host &&
                           parsed->effective_port() == base->effective_port();
  if (!same_origin || !parsed->path.starts_with(kDownloadPath))
    return fail_bare(err::cloud_connector_download_url_untrusted);
  return parsed;
}

Status verify_connector_package(const CloudEndpoint& endpoint, const ConnectorCatalogItem& item,
                                std::string_view bytes) {
  return verify_connector_package(item, bytes, connector_signing_public_key(endpoint));
}

Status verify_connector_package(const ConnectorCatalogItem& item, std::string_view bytes,
                                const std::optional<std::string>& public_key) {
  if (bytes.size() > kMaxConnectorPackageBytes) return too_large();
  // The expected hash comes from the entry, so it shows only that entry and bytes agree; the
  // signature below ties the bytes to the public key. Hex digits in capitals are accepted.
  if (hex_lower(sha256_digest(bytes)) != ascii_lower(item.sha256))
    return fail_bare(err::cloud_connector_sha256_mismatch, item.id);
  // libsodium gets bare pointers and reads a fixed number of bytes, so the lengths of key and
  // signature must be checked before the call.
  if (!public_key || public_key->size() != crypto_sign_PUBLICKEYBYTES)
    return fail_bare(err::cloud_connector_updates_not_configured);
  auto signature = base64_decode(trim_unicode_whitespace(item.signature));
  if (!signature || signature->size() != kSignatureBytes)
    return fail_bare(err::cloud_connector_signature_invalid, item.id);
  // Calling this repeatedly is fine: it returns 1 when the library is already set up, and only a
  // negative value is a failure.
  if (sodium_init() < 0) return fail_bare(err::cloud_connector_signature_invalid, item.id);
  const int verified = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                                   reinterpret_cast<const unsigned char*>(public_key->data()));
  if (verified != 0) return fail_bare(err::cloud_connector_signature_invalid, item.id);
  return ok_status();
}

Result<ConnectorListing> download_connector_package(Services& services, const ConnectorCatalogItem& item) {
  // Taken before the listing is read. A listing read earlier could predate the installation that
  // another caller is just finishing, and the same version would be downloaded twice.
  std::lock_guard serial(services.shared<ConnectorDownloadLock>().mutex);
  auto listing = connectors::list_installed_connectors(services);
  if (!listing) return listing.take_error();
  for (const InstalledConnector& connector : listing->connectors) {
    if (connector.id != item.id) continue;
    // A damaged, incompatible or unusable copy of this version does not count, so it is downloaded
    // anew.
    for (const InstalledConnectorVersion& v : connector.versions)
      if (v.version == item.version && v.compatible && v.integrity_valid && v.usable)
        return connectors::activate_connector_version(services, item.id, item.version);
    break;
  }

  const CloudEndpoint endpoint = cloud_endpoint(services.environment());
  auto url = check_connector_download_url(endpoint, item.url);
  if (!url) return url.take_error();
  // Id and version name the temporary file: nothing but a plain id and a version text
  // reach a path.
  if (!plain_connector_id(item.id) || !is_semantic_version(item.version))
    return fail_bare(err::cloud_connector_catalog_package_mismatch, item.id);
  auto client = cloud_http_client(endpoint, kDownloadTimeoutSeconds);
  if (!client) return client.take_error();
  http::Request request;
  request.url = item.url;
  // The program's exit abandons the download; nothing of it was written yet.
  const std::stop_token stop = services.exit_token();
  auto sent = http::cancellable_http_send(stop, *client, std::move(request));
  if (!sent) return fail_code_only(err::automationPreparationCancelled);
  auto& response = *sent;
  if (!response) return fail_bare(err::cloud_connector_download, response.error());
  if (response->status() >= 400)
    return fail_bare(err::cloud_connector_download_status, http_status_text(response->status()));
  auto bytes = read_package(*response, stop);
  if (!bytes) return bytes.take_error();
  // Must stay ahead of the write below, which puts the bytes where the installer reads them.
  if (auto verified = verify_connector_package(endpoint, item, *bytes); !verified) return verified.take_error();

  auto file = connector_download_path(services.profile().root(), item.id, item.version);
  if (!file) return file.take_error();
  if (auto written = write_package_file(*file, *bytes); !written) return written.take_error();
  // The package is on disk now. Clearing alone would keep the buffer, so shrink_to_fit asks for
  // its memory back before the installation starts.
  bytes->clear();
  bytes->shrink_to_fit();
  auto installed = install_downloaded(services, item, *file);
  std::error_code ignored;
  // Runs after success and failure alike. Its own error is dropped, so the caller gets the result
  // of the installation.
  fs::remove(*file, ignored);
  return installed;
}

}  // namespace quillet::cloud
