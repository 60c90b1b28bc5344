#include <gtest/gtest.h>

#include "net/http.h"

namespace lh::net {
namespace {

TEST(RequestTarget, EncodesOnlyWhatLibcurlRefuses) {
  EXPECT_EQ(encode_request_target("/api/a b"), "/api/a%20b");
  EXPECT_EQ(encode_request_target("/api/caf\xc3\xa9?q=\xff"), "/api/caf%C3%A9?q=%FF");
  // Already-escaped text, dot segments and reserved characters are left alone.
  EXPECT_EQ(encode_request_target("/api/a/../%2e/b?x=%20&y=1"), "/api/a/../%2e/b?x=%20&y=1");
}

TEST(Headers, FindIsCaseInsensitiveAndTakesTheFirst) {
  Headers h{{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Other", "x"}};
  ASSERT_NE(find_header(h, "SET-COOKIE"), nullptr);
  EXPECT_EQ(*find_header(h, "SET-COOKIE"), "a=1");
  EXPECT_EQ(find_header(h, "retry-after"), nullptr);
}

TEST(CurlTransport, RefusesHeaderValuesThatWouldSplitALine) {
  CurlTransport t({});
  Request r;
  r.method = "GET";
  r.url = "https://localhost/api/x";
  r.headers.push_back({"Cookie", "em_session=a\r\nX-Evil: 1"});
  auto answer = t.send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), TransportError::Setup);
}

}  // namespace
}  // namespace lh::net
