/*
 * Talks to the release server and judges what it answers. A check fills the endpoint's
 * placeholders, fetches a size-limited JSON description and reads it into an offer, or into
 * nothing when the version is not newer. The offer carries the address that download_package
 * fetches and the signature that verify_package tests. The download only gathers bytes in memory,
 * so a caller has to verify them before using them. Cancellation through the configuration's stop
 * token comes back as an error code of its own, apart from the text errors of other failures.
 */
#include "cloud/updater/updater.h"

#include <cstdio>
#include <cstdlib>
#include <stop_token>

#include "cloud/endpoint.h"
#include "cloud/updater/minisign.h"
#include "lib/build_info.h"
#include "lib/errors.h"
#include "lib/http.h"
#include "lib/json/parse.h"
#include "lib/json/record.h"
#include "lib/json/value.h"
#include "lib/semver.h"
#include "lib/url.h"
#include "models/catalog/marker_time.h"

namespace quillet::cloud::updater {

QUILLET_JSON_RECORD_DEFINE(AppUpdateInfo,
    field<&Self::version>("version"),
    field<&Self::notes>("notes"),
    field<&Self::published_at>("publishedAt"));

namespace {

constexpr const char* kBuiltInPublicKey = QUILLET_UPDATER_PUBLIC_KEY;

std::string user_agent() { return std::string("Quillet-Updater/") + kAppVersion; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a value that contains `from` is not replaced
  // again and the loop ends. `from` must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string encode_version(std::string_view version) {
  std::string out;
  for (char c : version) {
    const auto byte = static_cast<unsigned char>(c);
    // In a query a bare '+' is commonly read as a space, so "1.2.3+5" becomes "1.2.3%2B5"; control
    // bytes have no place in a URL.
    if (byte < 0x20 || byte == 0x7f || c == '+') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || !v->is_string())
    return fail("the release description has no text `" + std::string(key) + "`");
  return v->as_string();
}

Result<std::optional<std::string>> optional_string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  // Absent and null both mean none; a value of another type is an error rather than being ignored.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail("the release description's `" + std::string(key) + "` is not a text");
  return std::optional<std::string>(v->as_string());
}

}  // namespace

std::string fill_update_endpoint(std::string_view endpoint, std::string_view current_version) {
  std::string url(endpoint);
  const std::string version = encode_version(current_version);
  const std::pair<std::string_view, std::string_view> values[] = {
      {"target", kCloudOs}, {"arch", kCloudArch}, {"current_version", version}, {"bundle_type", kInstallerKind}};
  for (const auto& [name, value] : values) {
    replace_all(url, "{{" + std::string(name) + "}}", value);
    // A parsed URL's text may hold the braces percent-encoded, and app_updater_config passes such
    // a text, so both spellings are filled.
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return url;
}

std::optional<std::string> format_release_time(std::string_view rfc3339) {
  auto t = models::parse_rfc3339_fields(rfc3339);
  if (!t) return std::nullopt;
  // The added 1 keeps leading zeros: 120000000 ns gives "1120000000", then "120000000", and the
  // loop leaves "12"; 5000 ns ends as "000005". Zero keeps one digit, "0".
  std::string fraction = std::to_string(1'000'000'000u + t->nanos).substr(1);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  const int offset = t->offset_seconds;
  // The sign is printed apart, since -1800 / 3600 is 0 and would lose it: -1800 gives "-00:30:00".
  const int magnitude = offset < 0 ? -offset : offset;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:%02d", t->year, t->month, t->day,
                t->hour, t->minute, t->second, fraction.c_str(), offset < 0 ? '-' : '+', magnitude / 3600,
                magnitude / 60 % 60, magnitude % 60);
  return std::string(text);
}

// The description is validated before the versions are compared, so a malformed one is an error
// even when it offers nothing newer.
Result<std::optional<ReleaseOffer>> read_release_description(std::string_view text, std::string_view current_version) {
  auto parsed = json::parse_json_value(text);
  if (!parsed) return fail("the release description is not JSON: " + parsed.error());
  const json::Value& release = *parsed;
  if (!release.is_object()) return fail(std::string("the release description is not a JSON object"));

  const json::Value* version_value = release.find("version");
  // "name" counts only when "version" is absent; a "version" of null or a number is an error, not
  // a reason to fall back.
  if (!version_value) version_value = release.find("name");
  if (!version_value || !version_value->is_string())
    return fail(std::string("the release description has no version"));
  auto offered = parse_semver(version_value->as_string());
  if (!offered) return fail("the release version is not a semantic version: " + offered.error());

  ReleaseOffer offer;
  offer.current_version = std::string(current_version);
  // Written back from the parsed form; this is the text that an installation compares its expected
  // version with.
  offer.info.version = semver_text(*offered);
  offer.info.notes = QTRY(optional_string_member(release, "notes"));
  if (auto pub_date = QTRY(optional_string_member(release, "pub_date"))) {
    offer.info.published_at = format_release_time(*pub_date);
    if (!offer.info.published_at) return fail(std::string("the release's pub_date is not an RFC 3339 time"));
  }

  // When `platforms` is present it alone decides, and a top-level url and signature are not looked
  // at.
  if (const json::Value* platforms = release.find("platforms")) {
    if (!platforms->is_object()) return fail(std::string("the release's `platforms` is not an object"));
    const json::Value* chosen = nullptr;
    for (const auto& [key, entry] : platforms->as_object()) {
      // Checked for each entry, not just the chosen one, so an incomplete entry for another
      // platform fails the whole description.
      if (!entry.is_object() || !entry.find("url") || !entry.find("signature"))
        return fail("the release's platform `" + key + "` lacks its url or signature");
      if (key == kPlatformKey && !chosen) chosen = &entry;
    }
    if (!chosen) return fail("the release has no package for the platform " + std::string(kPlatformKey));
    offer.download_url = QTRY(string_member(*chosen, "url"));
    offer.signature = QTRY(string_member(*chosen, "signature"));
  } else {
    offer.download_url = QTRY(string_member(release, "url"));
    offer.signature = QTRY(string_member(release, "signature"));
  }

  auto current = parse_semver(current_version);
  if (!current) return fail("the running version is not a semantic version: " + current.error());
  if (semver_order_with_build(*offered, *current) <= 0) return std::optional<ReleaseOffer>();
  return std::optional<ReleaseOffer>(std::move(offer));
}

Status check_updater_config(const UpdaterConfig& config) {
  auto url = parse_url(config.endpoint);
  if (!url || url->scheme != "https") return fail(std::string("the update endpoint must use https"));
  return {};
}

Result<std::optional<ReleaseOffer>> check_for_update(const UpdaterConfig& config) {
  QTRY(check_updater_config(config));
  auto client = cloud_http_client(config.cloud, config.check_timeout, std::chrono::seconds(0));
  if (!client) return fail(client.error());
  http::Request request;
  request.url = fill_update_endpoint(config.endpoint, config.current_version);
  request.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent()}};
  // Two layers: an empty outer value means that the stop came first, an error in the inner one
  // that the request failed.
  auto sent = http::cancellable_http_send(config.stop, *client, std::move(request));
  if (!sent) return fail_code_only(err::automationPreparationCancelled);
  auto& response = *sent;
  if (!response) return fail("the update check request failed: " + response.error());
  const int status = response->status();
  // Tested before the range below, which would accept 204 too; such an answer has no body, and
  // reading it as JSON would turn "no update" into an error.
  if (status == 204) return std::optional<ReleaseOffer>();
  if (status < 200 || status > 299)
    return fail("the update check failed with status: " + std::to_string(status) + " " +
                std::string(http::reason_phrase(static_cast<std::uint16_t>(status))));
  auto body = response->read_body(kMaxReleaseDescriptionBytes, false, config.stop);
  // A stop during the read can show up as a missing body, so the token is asked before the error
  // is reported.
  if (!body && config.stop.stop_requested()) return fail_code_only(err::automationPreparationCancelled);
  if (!body) return fail("the release description could not be read: " + body.error());
  if (body->refused)
    return fail("the release description is longer than " + std::to_string(kMaxReleaseDescriptionBytes) + " bytes");
  return read_release_description(body->bytes, config.current_version);
}

Result<std::string> download_package(const UpdaterConfig& config, const ReleaseOffer& offer,
                                     const ChunkObserver& on_chunk) {
  // The time limits are the reverse of the check's: zero in the first place and the idle limit in
  // the second, so check_timeout does not bind a long download.
  auto client = cloud_http_client(config.cloud, std::chrono::milliseconds(0), config.download_idle_timeout);
  if (!client) return fail(client.error());
  http::Request request;
  request.url = offer.download_url;
  request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", user_agent()}};
  auto sent = http::cancellable_http_send(config.stop, *client, std::move(request));
  if (!sent) return fail_code_only(err::automationPreparationCancelled);
  auto& response = *sent;
  if (!response) return fail("the download request failed: " + response.error());
  const int status = response->status();
  if (status < 200 || status > 299)
    return fail("Download request failed with status: " + std::to_string(status) + " " +
                std::string(http::reason_phrase(static_cast<std::uint16_t>(status))));
  const std::optional<std::uint64_t> total = http::content_length(response->headers());
  std::string package;
  for (;;) {
    auto read = response->read_chunk(config.stop);
    if (!read) return fail_code_only(err::automationPreparationCancelled);
    auto& chunk = *read;
    if (!chunk) return fail("the download failed: " + chunk.error());
    if (chunk->empty()) return package;
    // Gets the size of this chunk, not the running sum; in an installation DownloadThrottle does
    // the adding.
    if (on_chunk) on_chunk(chunk->size(), total);
    package += *chunk;
  }
}

std::string updater_public_key_text(const ProgramEnvironment& environment) {
#if QUILLET_TEST_BUILD
  // Only test builds look at the variable, so in other builds the environment cannot replace the
  // key that packages are checked against.
  if (const char* value = environment.find("QUILLET_TEST_UPDATER_PUBLIC_KEY")) return value;
#else
  static_cast<void>(environment);
#endif
  return kBuiltInPublicKey;
}

Status verify_package(const ReleaseOffer& offer, std::string_view package, std::string_view public_key_text) {
  auto key = parse_minisign_public_key(public_key_text);
  if (!key) return fail(key.error());
  return verify_minisign(*key, offer.signature, package);
}

}  // namespace quillet::cloud::updater
