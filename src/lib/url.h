#pragma once
// Absolute URLs of the special schemes (http, https, ws, wss, ftp) read the way
// browsers read them (the WHATWG URL Standard's basic parser without a base):
// scheme and host lower-cased, domain names through IDNA (UTS #46), IPv4 hosts in
// any number form written as four decimals, IPv6 hosts compressed in brackets, the
// scheme's default port dropped, dot segments resolved, and the characters the
// standard encodes percent-encoded. The parsed form tells an empty query or
// fragment ("?", "#") from none.
//
// Used where a URL that came from outside must be judged before anything is sent
// to it (scheme, host, port, credentials).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace quillet {

struct ParsedUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as serialised; empty when none
  std::string password;  // percent-encoded as serialised; empty when none
  std::string host;      // serialised: domain, dotted IPv4 or "[...]" IPv6
  std::optional<uint16_t> port;  // absent for no port and for the scheme's default
  std::string path;      // serialised, always beginning with "/"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // The port in effect: the given one, else the scheme's default.
  uint16_t effective_port() const;
  // The serialised URL (the standard's href).
  std::string href() const;
};

// Failure texts name what was wrong ("invalid host", "invalid port", ...); URLs of
// other schemes, and relative references, fail with "unsupported scheme" or
// "missing scheme".
Result<ParsedUrl> parse_url(std::string_view input);

// The text with every byte other than ASCII letters, digits and "-._~"
// percent-encoded (upper-case hex): a query value or path segment.
std::string percent_encode_component(std::string_view text);

}  // namespace quillet
