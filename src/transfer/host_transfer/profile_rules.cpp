/*
 * Cleans a host-transfer profile first and judges it second, so the limits apply to the text that
 * would be stored, not to the text that was typed. The first broken rule ends the work, and every
 * rule gives the same error code, so a caller cannot tell which field failed. The remote folder
 * passes through the same segment check that callers can use for whole remote paths.
 */
#include "transfer/host_transfer/profile_rules.h"

#include <optional>
#include <string>
#include <utility>

#include "lib/base64.h"
#include "lib/errors.h"
#include "lib/text.h"

namespace quillet::transfer::host_transfer {

namespace {

Error invalid() { return fail_code_only(err::automationHostTransferInvalid); }

// Upper case passes here; ids end up lower-case because the caller folds them before this check.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

bool is_safe_remote_path(std::string_view path) {
  if (path.empty() || path.size() > 1000) return false;
  if (path.front() == '/' || path.front() == '\\') return false;
  // Each pass takes one segment. For "a/" the second pass starts at 2, the end of the text, and
  // refuses the empty segment there.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\\') != std::string_view::npos || has_control_character(segment))
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<models::HostTransferProfile> normalize_host_transfer_profile(
    const models::HostTransferProfileInput& input) {
  models::HostTransferProfile out;
  out.id = ascii_lower(trim_unicode_whitespace(input.id));
  out.title = trim_unicode_whitespace(input.title);
  std::string host = trim_unicode_whitespace(input.host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  out.host = ascii_lower(host);
  const auto protocol = models::parse_transfer_protocol(input.protocol);
  std::string folder = trim_unicode_whitespace(input.remote_directory);
  // "//in/new/" becomes "in/new"; "///" has no other character and becomes empty, which is
  // accepted below.
  const std::size_t first = folder.find_first_not_of('/');
  folder = first == std::string::npos ? std::string() : folder.substr(first);
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  out.remote_directory = std::move(folder);

  if (!valid_id(out.id)) return invalid();
  if (out.title.empty() || out.title.size() > 120) return invalid();
  if (out.host.empty() || out.host.size() > 253 || has_unicode_white_space(out.host) ||
      has_control_character(out.host))
    return invalid();
  if (!protocol) return invalid();
  out.protocol = *protocol;
  if (input.port == 0) return invalid();
  out.port = input.port;
  // The five bytes of "/file" count towards the limit of 1000, so a folder can have at most 995.
  if (!out.remote_directory.empty() && !is_safe_remote_path(out.remote_directory + "/file"))
    return invalid();

  if (input.host_key_sha256) {
    std::string key = trim_unicode_whitespace(*input.host_key_sha256);
    // A blank key counts as no key, not as a broken one.
    if (!key.empty()) {
      const auto digest = base64_decode(key);
      if (!digest || digest->size() != 32) return invalid();
      if (out.protocol == models::TransferProtocol::Sftp) out.host_key_sha256 = std::move(key);
    }
  }
  return out;
}

}  // namespace quillet::transfer::host_transfer
