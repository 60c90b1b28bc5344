#include <gtest/gtest.h>

#include "fakes.h"
#include "site_api/page_api.h"
#include "site_api/request.h"
#include "site_api/validators.h"

namespace lh::site_api {
namespace {

using testing::Env;

ApiRequest get(std::string path) {
  ApiRequest r;
  r.origin = "https://localhost";
  r.path = std::move(path);
  r.method = "GET";
  return r;
}

const std::string* header(const net::Request& r, std::string_view name) {
  return net::find_header(r.headers, name);
}

// Header order is checked as a whole: client headers, then the credential, then the mutation id.
// Content-Type and If-Unmodified-Since appear only because a body and a saved version were given.
// The body keeps z before a, so it is sent in the order the caller built it, not re-sorted.
TEST(SendApiRequest, BuildsTheRequestInOrder) {
  Env env;
  env.put_session("sess.sig");
  ApiRequest req = get("/api/l/b1/items/42/comments");
  req.method = "POST";
  req.body = nlohmann::ordered_json::parse(R"({"z":1,"a":2})");
  req.mutation_id = "mutation-1";
  req.if_unmodified_since = "2024-02-29T12:00:00Z";
  ASSERT_TRUE(send_api_request(env.services, req));
  ASSERT_EQ(env.transport->sent.size(), 1u);
  const net::Request& r = env.transport->sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://localhost/api/l/b1/items/42/comments");
  EXPECT_EQ(r.timeout, std::chrono::seconds(30));
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"x-client-app", "User-Agent", "Accept", "Cookie",
                                      "x-mutation-id", "Content-Type", "If-Unmodified-Since"}));
  EXPECT_EQ(*header(r, "x-client-app"), "desktop");
  EXPECT_EQ(*header(r, "User-Agent"), "lanternhook-desktop/0.2.5");
  EXPECT_EQ(*header(r, "Accept"), "application/json");
  EXPECT_EQ(*header(r, "Cookie"), "em_session=sess.sig");
  EXPECT_EQ(*header(r, "Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"z":1,"a":2})");  // the page's own member order
}

TEST(SendApiRequest, ChosenTimeLimitAndAccept) {
  struct Case {
    std::string method, path;
    long seconds;
    std::string accept;
  } cases[] = {
      {"POST", "/api/ai/stream", 310, "application/json"},
      {"POST", "/api/ai/stream?x=1", 30, "application/json"},
      {"GET", "/api/ai/stream", 30, "application/json"},
      {"GET", "/api/l/abc/export?completed=1&todo=0", 30, "text/csv, application/json"},
      {"GET", "/api/l/abc/export?todo=1&", 30, "application/json"},
      {"GET", "/api/settings/compliance/lia_export?any=thing", 30, "text/csv, application/json"},
      {"POST", "/api/settings/compliance/lia_export", 30, "application/json"},
  };
  for (const auto& c : cases) {
    Env env;
    ApiRequest req = get(c.path);
    req.method = c.method;
    ASSERT_TRUE(send_api_request(env.services, req));
    const net::Request& r = env.transport->sent.at(0);
    EXPECT_EQ(r.timeout.count(), c.seconds) << c.method << " " << c.path;
    EXPECT_EQ(*header(r, "Accept"), c.accept) << c.method << " " << c.path;
    // No session is stored in these Envs, so no Cookie header is added.
    EXPECT_EQ(header(r, "Cookie"), nullptr);
  }
}

// Each case fails validation before sending, so the transport sees nothing and the stored session
// is untouched.
TEST(SendApiRequest, RefusalsSendNothingAndKeepTheSession) {
  struct Case {
    const char* name;
    ApiRequest req;
    std::string want;
  };
  std::vector<Case> cases;
  // A path that merely starts with the letters /api is invalid, while a well-formed /api/v1 path
  // is a separate, unsupported case.
  cases.push_back({"bad path", get("/apix"), kInvalidApiPath});
  cases.push_back({"v1", get("/api/v1/x"), kUnsupportedApiPath});
  {
    ApiRequest r = get("/api/x");
    r.mutation_id = "mutation-1";
    // A mutation id that the first test's comments POST accepted is refused on GET /api/x.
    cases.push_back({"mutation elsewhere", r, kInvalidCommentMutation});
  }
  {
    ApiRequest r = get("/api/x");
    // 201 characters is refused while the next test sends 200, so 200 is the longest key accepted.
    r.idempotency_key = std::string(201, 'k');
    cases.push_back({"long key", r, kInvalidIdempotencyKey});
  }
  {
    ApiRequest r = get("/api/x");
    // A timestamp naming a day that does not exist in its year is refused as a saved version.
    r.if_unmodified_since = "2023-02-29T00:00:00Z";
    cases.push_back({"bad version", r, kInvalidSavedVersion});
  }
  for (auto& c : cases) {
    Env env;
    env.put_session("sess.sig");
    auto r = send_api_request(env.services, c.req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_TRUE(env.transport->sent.empty()) << c.name;
    EXPECT_EQ(env.stored(), "sess.sig");
  }
}

// The key is sent byte for byte, with its surrounding spaces kept. If it is all whitespace, no
// Idempotency-Key header is sent at all.
TEST(SendApiRequest, IdempotencyKeyIsSentUnchangedWhenNotBlank) {
  for (auto [key, sent] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {" k1 ", " k1 "},
           {"   ", std::nullopt},
           {std::string(200, 'k'), std::string(200, 'k')}}) {
    Env env;
    ApiRequest req = get("/api/x");
    req.idempotency_key = key;
    ASSERT_TRUE(send_api_request(env.services, req));
    const std::string* h = header(env.transport->sent.at(0), "Idempotency-Key");
    EXPECT_EQ(h ? std::optional<std::string>(*h) : std::nullopt, sent);
  }
}

// With a paired session, switching workspace is refused for every listed method, with a query, and
// when the underscore is percent-encoded. Nothing reaches the transport in any of these cases.
TEST(SendApiRequest, PairedSessionCannotSwitchWorkspace) {
  for (std::string path :
       {"/api/auth/switch_tenant", "/api/auth/switch_tenant?x=1", "/api/auth/switch%5Ftenant"}) {
    for (std::string method : {"POST", "GET", "DELETE"}) {
      Env env;
      env.services.current_paired_session = [](const std::string&) {
        return std::expected<std::optional<std::string>, std::string>("paired:0123456789abcdef");
      };
      ApiRequest req = get(path);
      req.method = method;
      auto r = send_api_request(env.services, req);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kPairedSwitchRefused);
      EXPECT_TRUE(env.transport->sent.empty());
    }
  }
  // With only a cookie session, the same switch request is sent.
  Env cookie;
  cookie.put_session("sess.sig");
  ApiRequest req = get("/api/auth/switch_tenant");
  req.method = "POST";
  ASSERT_TRUE(send_api_request(cookie.services, req));
  EXPECT_EQ(cookie.transport->sent.size(), 1u);

  // A paired credential goes out as a Bearer token holding the text after paired:, with no Cookie
  // header alongside it.
  Env bearer;
  bearer.services.current_paired_session = [](const std::string&) {
    return std::expected<std::optional<std::string>, std::string>("paired:0123456789abcdef");
  };
  ASSERT_TRUE(send_api_request(bearer.services, get("/api/x")));
  EXPECT_EQ(*header(bearer.transport->sent.at(0), "Authorization"), "Bearer 0123456789abcdef");
  EXPECT_EQ(header(bearer.transport->sent.at(0), "Cookie"), nullptr);
}

// The owner check passes once and fails on its second call. checks == 2 shows the owner is checked
// twice before anything is sent, and the second failure stops the request.
TEST(SendApiRequest, OwnerReplacedBeforeSendingStopsTheRequest) {
  Env env;
  int checks = 0;
  ApiRequest req = get("/api/x");
  req.owner = ActionOwner{
      "tok", [&](const std::string&) -> std::expected<void, std::string> {
        if (++checks == 2)
          return std::unexpected("This account action was replaced or cancelled. Try again.");
        return {};
      }};
  auto r = send_api_request(env.services, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "This account action was replaced or cancelled. Try again.");
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(env.transport->sent.empty());

  Env poisoned;
  // With the session lock poisoned, the request fails with the storage error even though the owner
  // now always passes.
  poisoned.locks.session.poison();
  req.owner->check = [](const std::string&) { return std::expected<void, std::string>{}; };
  r = send_api_request(poisoned.services, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OS credential storage is unavailable");
}

// A send that fails with no response head maps to kServiceUnavailable and leaves the stored
// session alone.
TEST(SendApiRequest, NoAnswerHeadIsServiceUnavailable) {
  Env env;
  env.put_session("sess.sig");
  env.transport->next.no_head = true;
  auto r = send_api_request(env.services, get("/api/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kServiceUnavailable);
  EXPECT_EQ(env.stored(), "sess.sig");
}

// With transport cleared, a CA bundle path that does not exist gives kClientStartFailed.
TEST(SendApiRequest, MissingTrustedRootsMeanNoClient) {
  Env env;
  env.services.transport = nullptr;
  env.services.transport_settings.ca_bundle = "/nonexistent/roots.pem";
  auto r = send_api_request(env.services, get("/api/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kClientStartFailed);
}

// A trailing slash on the origin is refused. Sign-in paths are recognised after percent-decoding,
// including a query marker encoded as %3F. They are refused for post and Post, so that check
// ignores method case, yet a lower-case get is unsupported. HEAD and OPTIONS are unsupported,
// while a space, a bracket or empty text is an invalid method.
TEST(ApiRequestCommand, Refusals) {
  struct Case {
    std::string origin, method, path, want;
  } cases[] = {
      {"https://localhost/", "GET", "/api/x", kOriginRefused},
      {"https://localhost", "GET", "/api/%FF?x=1", kInvalidApiPath},
      {"https://localhost", "POST", "/api/%FF", kInvalidApiPath},
      {"https://localhost", "post", "/api/auth/handoff/requests", kUseBrowserSignIn},
      {"https://localhost", "Post", "/api/auth/handoff/redeem", kUseBrowserSignIn},
      {"https://localhost", "Post", "/api/auth/login", kUseAccountSignIn},
      {"https://localhost", "post", "/api/auth/%6Cogin", kUseAccountSignIn},
      {"https://localhost", "POST", "/api/auth/login%3Fx=1", kUseAccountSignIn},
      {"https://localhost", "POST", "/api/auth/register/resend?x", kUseAccountSignIn},
      {"https://localhost", "get", "/api/x", kUnsupportedMethod},
      {"https://localhost", "HEAD", "/api/x", kUnsupportedMethod},
      {"https://localhost", "OPTIONS", "/api/x", kUnsupportedMethod},
      {"https://localhost", "G ET", "/api/x", kInvalidMethod},
      {"https://localhost", "", "/api/x", kInvalidMethod},
      {"https://localhost", "GET(", "/api/x", kInvalidMethod},
      {"https://localhost", "GET", "/api", kInvalidApiPath},
  };
  for (const auto& c : cases) {
    Env env;
    ApiRequestArgs args{c.origin, c.method, c.path};
    auto r = api_request(env.services, args);
    ASSERT_FALSE(r) << c.method << " " << c.path;
    EXPECT_EQ(r.error(), c.want) << c.method << " " << c.path;
    EXPECT_TRUE(env.transport->sent.empty());
  }
}

// Only the sign-in method and path pairs are refused: a GET to login, a GET to the handoff
// requests path and a POST to a deeper path are all sent as given.
TEST(ApiRequestCommand, SendsWhatOnlyLooksLikeSignIn) {
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/auth/login"},
           {"GET", "/api/auth/handoff/requests"},
           {"POST", "/api/auth/handoff/requests/extra"}}) {
    Env env;
    ApiRequestArgs args{"https://localhost", method, path};
    auto r = api_request(env.services, args);
    ASSERT_TRUE(r) << method << " " << path << ": " << r.error();
    EXPECT_EQ(env.transport->sent.at(0).url, "https://localhost" + path);
  }
}

// A JSON null body is sent as no body, with no Content-Type. In the result the outer keys keep the
// order status, body, retryAfter, while the answer body's keys come back sorted (a before b, data
// before ok).
TEST(ApiRequestCommand, NullBodyIsNoBodyAndAnswerIsApiResult) {
  Env env;
  env.transport->next.chunks = {R"({"ok":true,"data":{"b":1,"a":2}})"};
  ApiRequestArgs args{"https://localhost", "POST", "/api/items"};
  args.body = nlohmann::ordered_json(nullptr);
  auto r = api_request(env.services, args);
  ASSERT_TRUE(r);
  EXPECT_FALSE(env.transport->sent.at(0).body);
  EXPECT_EQ(header(env.transport->sent.at(0), "Content-Type"), nullptr);
  EXPECT_EQ(r->dump(),
            R"({"status":200,"body":{"data":{"a":2,"b":1},"ok":true},"retryAfter":null})");
}

}  // namespace
}  // namespace lh::site_api
