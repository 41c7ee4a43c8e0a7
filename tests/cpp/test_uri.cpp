#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/http/uri.h"

namespace vintrel::http {
namespace {

// Test names show the input with non-printable bytes escaped.
std::string escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x21 && c < 0x7f) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct Accepted {
  std::string text;
  SchemeKind kind;
  std::string scheme;
  std::string authority;
  std::string path_and_query;
  std::string path;
  std::string query;
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << escaped(c.text); }

class UriAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(UriAccepts, Parts) {
  const Accepted& c = GetParam();
  auto r = parse_uri(c.text);
  ASSERT_TRUE(r.ok()) << c.text << ": " << uri_error_text(r.error());
  EXPECT_EQ(r->scheme_kind, c.kind);
  EXPECT_EQ(r->scheme, c.scheme);
  EXPECT_EQ(r->authority, c.authority);
  EXPECT_EQ(r->path_and_query, c.path_and_query);
  EXPECT_EQ(r->path(), c.path);
  EXPECT_EQ(r->query(), c.query);
}

using K = SchemeKind;

INSTANTIATE_TEST_SUITE_P(
    Forms, UriAccepts,
    ::testing::Values(
        Accepted{"https://10.0.0.1", K::Https, "https", "10.0.0.1", "", "/", ""},
        Accepted{"HTTP://10.0.0.1/a?b#c", K::Http, "HTTP", "10.0.0.1", "/a?b", "/a", "b"},
        Accepted{"hTTpS://h:443/", K::Https, "hTTpS", "h:443", "/", "/", ""},
        Accepted{"http://h?q", K::Http, "http", "h", "?q", "/", "q"},
        Accepted{"http://h#frag ment", K::Http, "http", "h", "", "/", ""},
        Accepted{"10.0.0.1:8443", K::None, "", "10.0.0.1:8443", "", "", ""},
        Accepted{"example.com", K::None, "", "example.com", "", "", ""},
        Accepted{"/index.html?x=1", K::None, "", "", "/index.html?x=1", "/index.html", "x=1"},
        Accepted{"/a?b?c`{}|#x", K::None, "", "", "/a?b?c`{}|", "/a", "b?c`{}|"},
        Accepted{"/p\"ath!$%&'()*+,;=:@[]^_{|}~", K::None, "", "",
                 "/p\"ath!$%&'()*+,;=:@[]^_{|}~", "/p\"ath!$%&'()*+,;=:@[]^_{|}~", ""},
        Accepted{"*", K::None, "", "", "*", "*", ""},
        Accepted{"/", K::None, "", "", "/", "/", ""},
        Accepted{"a", K::None, "", "a", "", "", ""},
        Accepted{"socks5h://u:p@10.0.0.2:1080", K::Other, "socks5h", "u:p@10.0.0.2:1080", "", "/", ""},
        Accepted{"a+b-c.d://h/x", K::Other, "a+b-c.d", "h", "/x", "/x", ""},
        Accepted{"http://us%40er:p%3Ass@proxy:3128/p?q", K::Http, "http",
                 "us%40er:p%3Ass@proxy:3128", "/p?q", "/p", "q"},
        // The userinfo runs to the last '@': the password holds an '@'.
        Accepted{"http://user:p@ss%@host/", K::Http, "http", "user:p@ss%@host", "/", "/", ""},
        Accepted{"http://[::1]:8080/x", K::Http, "http", "[::1]:8080", "/x", "/x", ""},
        Accepted{"[2001:db8::ffff:1.2.3.4]", K::None, "", "[2001:db8::ffff:1.2.3.4]", "", "", ""},
        Accepted{"http://u@[1:2:3:4:5:6:7::]", K::Http, "http", "u@[1:2:3:4:5:6:7::]", "", "/", ""},
        // Not "://": no scheme, so an authority with a port.
        Accepted{"localhost:8080", K::None, "", "localhost:8080", "", "", ""},
        Accepted{"http://h/caf\xc3\xa9?\xe2\x82\xac", K::Http, "http", "h", "/caf\xc3\xa9?\xe2\x82\xac",
                 "/caf\xc3\xa9", "\xe2\x82\xac"},
        Accepted{"/\xf0\x9f\x98\x80", K::None, "", "", "/\xf0\x9f\x98\x80", "/\xf0\x9f\x98\x80", ""},
        Accepted{"http://h/a?", K::Http, "http", "h", "/a?", "/a", ""}));

struct Refused {
  std::string text;
  UriError error;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << escaped(c.text); }

class UriRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(UriRefuses, Detail) {
  const Refused& c = GetParam();
  auto r = parse_uri(c.text);
  ASSERT_FALSE(r.ok()) << c.text;
  EXPECT_EQ(uri_error_text(r.error()), uri_error_text(c.error)) << c.text;
}

using E = UriError;

INSTANTIATE_TEST_SUITE_P(
    Errors, UriRefuses,
    ::testing::Values(
        Refused{"", E::Empty},
        Refused{"http://", E::InvalidFormat},
        Refused{"http:///x", E::InvalidFormat},
        Refused{"http://a b/", E::InvalidUriChar},
        Refused{"h:1:2", E::InvalidAuthority},
        Refused{"http://h:1:2/", E::InvalidAuthority},
        Refused{"h/x", E::InvalidFormat},
        Refused{"h?x", E::InvalidFormat},
        Refused{"h#x", E::InvalidFormat},
        Refused{"?x", E::InvalidFormat},
        Refused{"http://h%20/", E::InvalidAuthority},
        Refused{"%", E::InvalidAuthority},
        Refused{"@", E::InvalidAuthority},
        Refused{"?", E::InvalidUriChar},
        Refused{"http://u@/", E::InvalidAuthority},
        Refused{"http://u@", E::InvalidAuthority},
        Refused{"http://[::1/", E::InvalidAuthority},
        Refused{"http://::1]/", E::InvalidAuthority},
        Refused{"http://[::1]]/", E::InvalidAuthority},
        Refused{"http://[[::1]/", E::InvalidAuthority},
        Refused{"http://h[::1]/", E::InvalidAuthority},
        Refused{"http://[::1]x/", E::InvalidAuthority},
        Refused{"http://[::1]:1:2/", E::InvalidAuthority},
        Refused{"http://[1]/", E::InvalidAuthority},
        Refused{"http://[::g]/", E::InvalidAuthority},
        Refused{"http://[1:2:3:4:5:6:7:8::]/", E::InvalidAuthority},
        Refused{"http://u[x]@h/", E::InvalidAuthority},
        Refused{"http://a:b:c:d:e:f:g:h:i:j@h/", E::InvalidAuthority},
        Refused{"http://h/a b", E::InvalidUriChar},
        Refused{"http://h/a<b", E::InvalidUriChar},
        Refused{"http://h/a>b", E::InvalidUriChar},
        Refused{"http://h/a`b", E::InvalidUriChar},
        Refused{"http://h/a\x7f", E::InvalidUriChar},
        Refused{"/a\tb", E::InvalidUriChar},
        Refused{std::string("/a\0b", 4), E::InvalidUriChar},
        Refused{"/a?b\"c", E::InvalidUriChar},
        Refused{"/a?b c", E::InvalidUriChar},
        Refused{"/a?b<", E::InvalidUriChar},
        Refused{"/a?b\r\n", E::InvalidUriChar},
        Refused{"/\xff", E::InvalidUriChar},
        Refused{"/\xc3", E::InvalidUriChar},
        Refused{"/\xc0\xaf", E::InvalidUriChar},          // overlong '/'
        Refused{"/\xed\xa0\x80", E::InvalidUriChar},      // surrogate
        Refused{"/a?\xf4\x90\x80\x80", E::InvalidUriChar},  // above U+10FFFF
        Refused{"http://h\xc3\xa9/", E::InvalidUriChar},
        Refused{"://h/", E::InvalidScheme},
        Refused{"1a://h/", E::InvalidScheme},
        Refused{"http://h\r\n/", E::InvalidUriChar}));

TEST(Uri, LengthLimit) {
  const std::string head = "http://h/";
  std::string at_limit = head + std::string(kMaxUriLength - head.size(), 'a');
  ASSERT_EQ(at_limit.size(), 65534u);
  auto ok = parse_uri(at_limit);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->path_and_query.size(), 65534u - 7u - 1u);

  std::string over = at_limit + "a";
  auto r = parse_uri(over);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(uri_error_text(r.error()), "uri too long");
  // The limit comes before any other check.
  r = parse_uri(std::string(65535, ' '));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), UriError::TooLong);
}

TEST(Uri, SchemeLengthLimit) {
  auto ok = parse_uri(std::string(64, 's') + "://h/");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->scheme.size(), 64u);
  EXPECT_EQ(ok->scheme_kind, SchemeKind::Other);
  auto r = parse_uri(std::string(65, 's') + "://h/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(uri_error_text(r.error()), "scheme too long");
}

TEST(Uri, ErrorTexts) {
  const std::pair<UriError, std::string_view> texts[] = {
      {UriError::InvalidUriChar, "invalid uri character"},
      {UriError::InvalidScheme, "invalid scheme"},
      {UriError::InvalidAuthority, "invalid authority"},
      {UriError::InvalidPort, "invalid port"},
      {UriError::InvalidFormat, "invalid format"},
      {UriError::SchemeMissing, "scheme missing"},
      {UriError::AuthorityMissing, "authority missing"},
      {UriError::PathMissing, "path missing"},
      {UriError::TooLong, "uri too long"},
      {UriError::Empty, "empty string"},
      {UriError::SchemeTooLong, "scheme too long"},
  };
  for (const auto& [e, text] : texts) EXPECT_EQ(uri_error_text(e), text);
  EXPECT_EQ(kUriErrorPrefix, "invalid url");
}

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  const auto* b = whole.data();
  return part.data() >= b && part.data() + part.size() <= b + whole.size();
}

// Random byte strings, biased toward URL syntax, never crash the parser, and
// every accepted part lies inside the input.
TEST(Uri, RandomInputStaysInside) {
  std::mt19937 rng(12345);
  const std::string_view alphabet = "hHtTpPsS:/?#@[]%.:019af -\x80\xc3\xa9\xff\x00*";
  std::uniform_int_distribution<size_t> len(0, 40);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  size_t accepted = 0;
  for (int round = 0; round < 50000; ++round) {
    std::string s;
    const size_t n = len(rng);
    if (round % 3 == 0) s = "http://";
    for (size_t i = 0; i < n; ++i) {
      s += (round % 5 == 0) ? static_cast<char>(byte(rng)) : alphabet[pick(rng)];
    }
    auto r = parse_uri(s);
    if (!r.ok()) continue;
    ++accepted;
    EXPECT_TRUE(inside(r->scheme, s)) << s;
    EXPECT_TRUE(inside(r->authority, s)) << s;
    EXPECT_TRUE(inside(r->path_and_query, s)) << s;
    EXPECT_TRUE(r->has_scheme() || r->has_authority() || !r->path_and_query.empty()) << s;
  }
  EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace vintrel::http
