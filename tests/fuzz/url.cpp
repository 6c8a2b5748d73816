// URLs from outside (settings, connector answers, cloud replies): a parsed URL's
// serialisation must parse again to itself.

#include "fuzz/fuzz_target.h"
#include "lib/url.h"

QUILLET_FUZZ_TARGET(url) {
  using namespace quillet;
  auto parsed = parse_url(bytes);
  if (!parsed) return;
  const std::string href = parsed->href();
  auto again = parse_url(href);
  if (!again) test::fuzz_invariant_failed("a serialised URL does not parse");
  if (again->href() != href) test::fuzz_invariant_failed("a serialised URL parses to another one");
  (void)parsed->effective_port();
  (void)percent_encode_component(bytes);
}
