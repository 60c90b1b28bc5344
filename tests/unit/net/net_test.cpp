/*
 * Checks the network layer's trust rule, request-target encoding, header lookup and parsing, and
 * one transport refusal. is_loopback_dev_origin decides whether an origin may use the development
 * CA. The PEM getters return text only in builds whose configured site origin passes that check.
 * The CurlTransport test shows that a header value able to start a new line is refused with a
 * setup error.
 */
#include <gtest/gtest.h>

#include "net/curl_setup.h"
#include "net/http.h"
#include "net/trust.h"

#include "build_config.h"

namespace lh::net {
namespace {

TEST(Trust, OnlyALoopbackDevelopmentOriginTrustsTheDevelopmentCa) {
  for (const char* origin : {"https://localhost", "https://127.0.0.1", "https://[::1]"})
    EXPECT_TRUE(is_loopback_dev_origin(origin)) << origin;
  for (const char* origin :
       {"https://localhost:8443", "http://localhost", "https://localhost/", "https://localhost.",
        "https://app.lanternhook.com", "https://127.0.0.2", "https://localhost.example.com", ""})
    EXPECT_FALSE(is_loopback_dev_origin(origin)) << origin;
  // A build for the development site has its CA and certificate, in memory; a build for any
  // other origin has neither.
  if (is_loopback_dev_origin(build::kSiteOrigin)) {
    EXPECT_TRUE(development_ca_pem().starts_with("-----BEGIN CERTIFICATE-----"));
    EXPECT_TRUE(development_server_pem().starts_with("-----BEGIN CERTIFICATE-----"));
    EXPECT_NE(development_ca_pem(), development_server_pem());
  } else {
    EXPECT_EQ(development_ca_pem(), "");
    EXPECT_EQ(development_server_pem(), "");
  }
  // default_ca_bundle is expected to return empty text in every build.
  EXPECT_EQ(default_ca_bundle(), "");
}

TEST(RequestTarget, EncodesOnlyWhatLibcurlRefuses) {
  // Spaces and non-ASCII bytes are percent-encoded one byte at a time with upper-case hex digits.
  EXPECT_EQ(encode_request_target("/api/a b"), "/api/a%20b");
  EXPECT_EQ(encode_request_target("/api/caf\xc3\xa9?q=\xff"), "/api/caf%C3%A9?q=%FF");
  // Already-escaped text, dot segments and reserved characters are left alone.
  EXPECT_EQ(encode_request_target("/api/a/../%2e/b?x=%20&y=1"), "/api/a/../%2e/b?x=%20&y=1");
}

TEST(Headers, FindIsCaseInsensitiveAndTakesTheFirst) {
  // Set-Cookie appears under two spellings; lookup ignores case and must return the first in list
  // order.
  Headers h{{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Other", "x"}};
  ASSERT_NE(find_header(h, "SET-COOKIE"), nullptr);
  EXPECT_EQ(*find_header(h, "SET-COOKIE"), "a=1");
  // A missing name gives nullptr rather than an empty value.
  EXPECT_EQ(find_header(h, "retry-after"), nullptr);
}

// The name is kept exactly as received, spaces and tabs around the value are trimmed, the line end
// is removed, and a line without a colon gives nullopt.
TEST(Headers, AnswerLinesKeepTheNameAndCutTheValuesBlanksAndLineEnd) {
  struct Case {
    const char* line;
    std::optional<Header> field;
  } cases[] = {
      {"Content-Type: text/plain\r\n", Header{"Content-Type", "text/plain"}},
      {"X-A:\t a b \t\r\n", Header{"X-A", "a b"}},
      {"X-Empty:\r\n", Header{"X-Empty", ""}},
      {"X-Colon: a:b\n", Header{"X-Colon", "a:b"}},
      {" X-Name :v\r\n", Header{" X-Name ", "v"}},  // the name as it came
      {"folded continuation\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = header_field(c.line);
    ASSERT_EQ(got.has_value(), c.field.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->name, c.field->name) << c.line;
      EXPECT_EQ(got->value, c.field->value) << c.line;
    }
  }
}

TEST(CurlTransport, RefusesHeaderValuesThatWouldSplitALine) {
  CurlTransport t({});
  Request r;
  r.method = "GET";
  r.url = "https://localhost/api/x";
  // The value contains a CR LF that would begin a new header line.
  r.headers.push_back({"Cookie", "em_session=a\r\nX-Evil: 1"});
  auto answer = t.send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), TransportError::Setup);
}

}  // namespace
}  // namespace lh::net
