#include "lib/url.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

struct HrefCase {
  const char* input;
  const char* href;  // nullptr: the input must fail
};

// Cases in the manner of the URL Standard's test data: what a browser makes of
// each input, or that it refuses it.
TEST(ParseUrl, SerialisesLikeABrowser) {
  const HrefCase cases[] = {
      // Scheme, host case, default ports, empty path.
      {"http://example.com", "http://example.com/"},
      {"HTTPS://EXAMPLE.COM", "https://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:0443/", "https://example.com/"},
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"https://example.com:/", "https://example.com/"},
      {"https://example.com:65536/", nullptr},
      {"https://example.com:8a/", nullptr},
      {"https://example.com:-1/", nullptr},
      // Slashes, backslashes, control characters.
      {"https:example.com", "https://example.com/"},
      {"https:///example.com/a", "https://example.com/a"},
      {"http://EXAMPLE.com\\foo\\bar", "http://example.com/foo/bar"},
      {" \t https://exa\nmple.com/a\tb \x01", "https://example.com/ab"},
      // Dot segments, percent-encoding of the path, query and fragment.
      {"https://example.com/a/../b/./c", "https://example.com/b/c"},
      {"http://example.com/%2e/a/%2E%2e/b", "http://example.com/b"},
      {"http://example.com/a/..", "http://example.com/"},
      {"http://example.com/a/..?x", "http://example.com/?x"},
      {"http://example.com/../../a", "http://example.com/a"},
      {"https://example.com/a b?c d#e f", "https://example.com/a%20b?c%20d#e%20f"},
      {"https://example.com/{x}?'y'#`z`", "https://example.com/%7Bx%7D?%27y%27#%60z%60"},
      {"https://example.com/caf\xC3\xA9", "https://example.com/caf%C3%A9"},
      {"https://example.com/?", "https://example.com/?"},
      {"https://example.com/#", "https://example.com/#"},
      {"https://example.com#f?g", "https://example.com/#f?g"},
      {"https://example.com/%41%zz", "https://example.com/%41%zz"},
      // User information.
      {"https://user:pass@example.com/", "https://user:pass@example.com/"},
      {"https://user@example.com/", "https://user@example.com/"},
      {"https://:pass@example.com/", "https://:pass@example.com/"},
      {"https://@example.com/", "https://example.com/"},
      {"https://a@b@example.com/", "https://a%40b@example.com/"},
      {"http://user:p:w@host/", "http://user:p%3Aw@host/"},
      {"https://user@/", nullptr},
      {"https://user:pass@", nullptr},
      // Domains.
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://example.com./", "http://example.com./"},
      {"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "http://ex.com/"},  // fullwidth letters
      {"http://XN--MNCHEN-3YA.de/", "http://xn--mnchen-3ya.de/"},
      {"http://a b/", nullptr},
      {"http://%zz/", nullptr},
      {"http://exa%23mple/", nullptr},
      {"http://a<b/", nullptr},
      {"http://xn--a.com/", nullptr},
      {"https://", nullptr},
      {"https:", nullptr},
      {"http://:80/", nullptr},
      // IPv4 in every number form.
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0x7F000001/", "http://127.0.0.1/"},
      {"http://127.1:11434", "http://127.0.0.1:11434/"},
      {"http://localhost./v1", "http://localhost./v1"},
      {"http://localhost/v1#", "http://localhost/v1#"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://4294967296/", nullptr},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://foo.09/", nullptr},
      {"http://foo.0x/", nullptr},
      {"http://09.foo/", "http://09.foo/"},
      // IPv6.
      {"http://[::1]/", "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"https://[::1]:443/v1", "https://[::1]/v1"},
      {"http://[1:0::]/", "http://[1::]/"},
      {"http://[::]/", "http://[::]/"},
      {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::127.0.0.1]/", "http://[::7f00:1]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[::1", nullptr},
      {"http://[::1]x/", nullptr},
      {"http://[1::2::3]/", nullptr},
      {"http://[:1]/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[::1.2.3.]/", nullptr},
      {"http://[::1.2.3.256]/", nullptr},
      {"http://[::01.2.3.4]/", nullptr},
      // Schemes this parser does not take, and references without one.
      {"ftp://files.example/x", "ftp://files.example/x"},
      {"wss://example.com:443/", "wss://example.com/"},
      {"file:///etc/passwd", nullptr},
      {"mailto:someone@example.com", nullptr},
      {"/relative/path", nullptr},
      {"", nullptr},
      {"1http://example.com/", nullptr},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    if (c.href) {
      ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
      EXPECT_EQ(url->href(), c.href) << c.input;
    } else {
      EXPECT_FALSE(url.ok()) << c.input << " parsed as " << url->href();
    }
  }
}

TEST(ParseUrl, ReportsItsParts) {
  auto url = parse_url("HTTPS://u%41:p@Sub.Example.COM:0443/a?q=1#top");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u%41");
  EXPECT_EQ(url->password, "p");
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->host, "sub.example.com");
  EXPECT_FALSE(url->port.has_value());
  EXPECT_EQ(url->effective_port(), 443);
  EXPECT_EQ(url->path, "/a");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "top");

  auto bare = parse_url("http://example.com:8080");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->port, 8080);
  EXPECT_FALSE(bare->has_credentials());
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_FALSE(bare->fragment.has_value());

  auto empty = parse_url("http://example.com/?#");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
}

TEST(PercentEncodeComponent, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode_component("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode_component("a b&c=d/e?f+"), "a%20b%26c%3Dd%2Fe%3Ff%2B");
  EXPECT_EQ(percent_encode_component("\xC3\xA9"), "%C3%A9");
}

}  // namespace
}  // namespace quillet
