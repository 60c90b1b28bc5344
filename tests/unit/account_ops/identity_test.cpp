/*
 * Tests the reply-draft scope. derive_reply_draft_scope turns an auth/me envelope plus origin,
 * key, user and tenant into a 64-hex-digit HMAC-SHA256, or nullopt when the identity fails its
 * checks. The tests compare digests with vectors made outside this code, walk through the
 * refusals, contrast those rules with paired_identity_matches and select_by_member, and run
 * api_reply_draft_scope over a recording transport where the stored session value serves as the
 * key. The helpers build one default identity so that each case changes a single thing.
 */
#include <gtest/gtest.h>

#include "../site_api/fakes.h"
#include "site_api/identity.h"

namespace lh::site_api {
namespace {

using nlohmann::json;
using testing::Env;
using testing::FakeAnswer;

// Expected scopes, computed with the openssl command line, independently of this code:
//   field() { n=${#1}; printf "\x00\x00\x00\x00\x00\x00\x$(printf %02x $((n>>8)))\x$(printf %02x
//   $((n&255)))"; printf %s "$1"; } { field lanternhook.desktop.reply-draft.v1; field ORIGIN; field
//   USER; field TENANT; field SUPPORT; } |
//     openssl dgst -sha256 -mac HMAC -macopt key:KEY -r
constexpr char kOrigin[] = "https://localhost";
// The digests are compared verbatim. Per the command above, each field is prefixed by its byte
// length as an eight-byte big-endian number, so any change to field order, prefix width or the
// leading label changes every vector.
constexpr char kScopeSession1[] =  // KEY session.value-1, user_demo, tenant_demo, no support
    "6bb6dc980d39d0b3760bbed19d9140265928bf22c3d8a05c6f1677335e7e263b";
constexpr char kScopeSupport7[] =  // ... with support session support_7
    "ffebfc82472072420fc75f33105e1b9816583aaafb514b77b5093d975494fb7f";
constexpr char kScopePaired[] =  // KEY paired:ABCDEFGHIJKLMNOPQRST
    "2270708e67522b763aff512cf9fe43e762a3cc681706703581f4fe727e4f6530";
constexpr char kScopeOtherTenant[] =  // KEY session.value-1, tenant_other
    "1cb3787ae3e594639119a8c9c2b8d3d4d8f1abc2c983e27fa5279f60e828ef27";
constexpr char kScopeSession2[] =  // KEY session.value-2
    "ec8599865c22e0761d16524387a650ae09162e6e543e8cf88e1619987c2a971a";

// active is json so that tests can put a non-boolean there.
json membership(const std::string& tenant, const std::string& role, json active = true) {
  return {{"tenantId", tenant}, {"role", role}, {"active", active}};
}

// A tenant_x membership comes first, which puts the matching membership at index 1. The refusal
// cases edit memberships[1].
json identity(const std::string& tenant = "tenant_demo", const std::string& role = "owner") {
  return {
      {"user", {{"id", "user_demo"}, {"email", "demo@lanternhook.test"}}},
      {"currentTenantId", tenant},
      {"memberships", json::array({membership("tenant_x", "member"), membership(tenant, role)})},
      {"supportSession", nullptr}};
}

json envelope(json data) {
  return {{"ok", true}, {"data", std::move(data)}};
}

// Wraps data in an ok:true envelope. The defaults match identity(), so scope(identity()) must
// equal kScopeSession1.
std::optional<std::string> scope(const json& data, const std::string& key = "session.value-1",
                                 const std::string& user = "user_demo",
                                 const std::string& tenant = "tenant_demo") {
  return derive_reply_draft_scope(envelope(data), kOrigin, key, user, tenant);
}

// User and tenant match identity()'s defaults, so paired_identity_matches(identity(), kPaired)
// holds.
const Credential kPaired{"ABCDEFGHIJKLMNOPQRST", "sid_1", "user_demo", "tenant_demo"};

TEST(ReplyDraftScope, MatchesIndependentlyComputedVectors) {
  EXPECT_EQ(scope(identity()), kScopeSession1);
  EXPECT_EQ(scope(identity()), scope(identity()));  // stable
  // A "paired:" key gives its own digest, separate from the cookie-session ones.
  EXPECT_EQ(scope(identity(), "paired:ABCDEFGHIJKLMNOPQRST"), kScopePaired);
  EXPECT_EQ(scope(identity("tenant_other"), "session.value-1", "user_demo", "tenant_other"),
            kScopeOtherTenant);
  EXPECT_EQ(scope(identity(), "session.value-2"), kScopeSession2);

  json support = identity();
  support["supportSession"] = {{"active", true}, {"id", "support_7"}};
  EXPECT_EQ(scope(support), kScopeSupport7);
  // An inactive support session and an absent supportSession field both give the same digest as
  // having none.
  support["supportSession"] = {{"active", false}, {"id", "support_7"}};
  EXPECT_EQ(scope(support), kScopeSession1);  // inactive counts as none
  json absent = identity();
  absent.erase("supportSession");
  EXPECT_EQ(scope(absent), kScopeSession1);
}

TEST(ReplyDraftScope, RefusalsGiveNoScope) {
  // Copies the default identity and applies one edit, so each case differs from an accepted
  // identity by exactly that edit.
  auto with = [](auto change) {
    json d = identity();
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    json data;
  } cases[] = {
      {"other user", with([](json& d) { d["user"]["id"] = "user_x"; })},
      {"user id not a string", with([](json& d) { d["user"]["id"] = 7; })},
      {"other current tenant", with([](json& d) { d["currentTenantId"] = "tenant_x"; })},
      {"two memberships",
       with([](json& d) { d["memberships"].push_back(membership("tenant_demo", "owner")); })},
      {"no membership", with([](json& d) { d["memberships"] = json::array(); })},
      {"memberships not an array",
       with([](json& d) { d["memberships"] = membership("tenant_demo", "owner"); })},
      {"inactive membership", with([](json& d) { d["memberships"][1]["active"] = false; })},
      {"active as text", with([](json& d) { d["memberships"][1]["active"] = "true"; })},
      {"role agency", with([](json& d) { d["memberships"][1]["role"] = "agency"; })},
      {"role viewer", with([](json& d) { d["memberships"][1]["role"] = "viewer"; })},
      {"support without active", with([](json& d) {
         d["supportSession"] = {{"id", "s1"}};
       })},
      {"active support without id", with([](json& d) {
         d["supportSession"] = {{"active", true}};
       })},
      {"support id with a dot", with([](json& d) {
         d["supportSession"] = {{"active", true}, {"id", "s.1"}};
       })},
      {"support as text", with([](json& d) { d["supportSession"] = "support_7"; })},
  };
  for (const auto& c : cases) EXPECT_EQ(scope(c.data), std::nullopt) << c.name;

  // superadmin is accepted, while the agency and viewer roles above are refused.
  EXPECT_TRUE(scope(with([](json& d) { d["memberships"][1]["role"] = "superadmin"; })));
  // A non-object element beside the one membership is skipped.
  EXPECT_TRUE(scope(with([](json& d) { d["memberships"].push_back("tenant_demo"); })));
  // An empty key, a 301-byte user id, ok:false and missing data each give no scope.
  EXPECT_EQ(scope(identity(), ""), std::nullopt);                          // empty key
  EXPECT_EQ(scope(identity(), "k", std::string(301, 'u')), std::nullopt);  // long user id
  EXPECT_EQ(derive_reply_draft_scope({{"ok", false}, {"data", identity()}}, kOrigin, "k",
                                     "user_demo", "tenant_demo"),
            std::nullopt);
  EXPECT_EQ(derive_reply_draft_scope({{"ok", true}}, kOrigin, "k", "user_demo", "tenant_demo"),
            std::nullopt);
}

// The two checks disagree on roles: agency passes the paired check but not the scope, and
// superadmin the reverse. The paired check also refuses any supportSession object, even an
// inactive one.
TEST(PairedIdentity, DiffersFromTheScopeTestInRolesAndSupport) {
  json agency = identity("tenant_demo", "agency");
  EXPECT_TRUE(paired_identity_matches(agency, kPaired));
  EXPECT_FALSE(scope(agency));
  json superadmin = identity("tenant_demo", "superadmin");
  EXPECT_FALSE(paired_identity_matches(superadmin, kPaired));
  EXPECT_TRUE(scope(superadmin));

  json support = identity();
  support["supportSession"] = {{"active", false}};
  EXPECT_FALSE(paired_identity_matches(support, kPaired));  // any support session refuses
  EXPECT_TRUE(paired_identity_matches(identity(), kPaired));

  json twice = identity();
  twice["memberships"].push_back(membership("tenant_demo", "owner"));
  EXPECT_FALSE(paired_identity_matches(twice, kPaired));
  json not_array = identity();
  not_array["memberships"] = json::object();
  EXPECT_FALSE(paired_identity_matches(not_array, kPaired));
  // A null identity is refused rather than treated as having no memberships.
  EXPECT_FALSE(paired_identity_matches(json(nullptr), kPaired));
  Credential other = kPaired;
  other.tenant_id = "tenant_x";
  EXPECT_FALSE(paired_identity_matches(identity(), other));
}

// Returns pointers to the array's elements in their original order, keeping only objects whose
// member equals the string. A number id, a string element and null are all skipped. A non-array
// gives an empty result.
TEST(SelectByMember, KeepsOrderAndSkipsOtherShapes) {
  json a =
      json::array({{{"id", "x"}, {"n", 1}}, "x", {{"id", 5}}, {{"id", "x"}, {"n", 2}}, nullptr});
  auto found = select_by_member(a, "id", "x");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ((*found[0])["n"], 1);
  EXPECT_EQ((*found[1])["n"], 2);
  EXPECT_TRUE(select_by_member(json::object(), "id", "x").empty());
}

// The command, over a recording transport.
struct ScopeCommand : ::testing::Test {
  Env env;
  void answer(int status, json body, net::Headers extra = {}) {
    FakeAnswer a;
    a.status = status;
    a.chunks = {body.dump()};
    for (auto& h : extra) a.headers.push_back(h);
    env.transport->next = a;
  }
  // The defaults match identity(), so a successful run derives kScopeSession1 when the stored
  // session is "session.value-1".
  std::expected<nlohmann::ordered_json, std::string> run(
      const std::string& user = "user_demo", const std::string& tenant = "tenant_demo") {
    return api_reply_draft_scope(env.services, kOrigin, user, tenant);
  }
};

// Without a stored session, the command answers scope:null at once and sends nothing.
TEST_F(ScopeCommand, NoSessionAnswersNullWithoutAsking) {
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(),
            R"({"status":200,"body":{"data":{"scope":null},"ok":true},"retryAfter":null})");
  EXPECT_TRUE(env.transport->sent.empty());
}

// The stored session value is the HMAC key, which is why this equals kScopeSession1.
TEST_F(ScopeCommand, DerivesWithTheStoredSessionAsKey) {
  env.put_session("session.value-1");
  answer(200, envelope(identity()));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["body"]["data"]["scope"], kScopeSession1);
  ASSERT_EQ(env.transport->sent.size(), 1u);
  EXPECT_EQ(env.transport->sent[0].method, "GET");
  EXPECT_EQ(env.transport->sent[0].url, "https://localhost/api/auth/me");
}

// The site's 401 is rewritten to draft_scope_unavailable, keeping the status and the Retry-After
// value. A 200 with ok:false gets the same code with status 200.
TEST_F(ScopeCommand, RefusedAnswersBecomeDraftScopeUnavailable) {
  env.put_session("session.value-1");
  answer(401, {{"ok", false}}, {{"Retry-After", "5"}});
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(),
            R"({"status":401,"body":{"error":{"code":"draft_scope_unavailable","message":)"
            R"("The current session could not authorize local reply draft storage."},"ok":false},)"
            R"("retryAfter":"5"})");

  env.put_session("session.value-1");
  answer(200, {{"ok", false}});
  r = run();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_EQ((*r)["body"]["error"]["code"], "draft_scope_unavailable");
}

// The answer rotates the session, so a digest keyed by the old value would be stale. The scope is
// null and the new session is stored.
TEST_F(ScopeCommand, RotatedSessionGivesNullScope) {
  env.put_session("session.value-1");
  answer(200, envelope(identity()), {{"Set-Cookie", "em_session=session.value-2; Path=/"}});
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)["body"]["data"]["scope"].is_null());
  EXPECT_EQ(env.stored(), "session.value-2");
}

TEST_F(ScopeCommand, RefusesBadIdentitiesBeforeSending) {
  env.put_session("session.value-1");
  // Covers a 301-byte user, a dot in the user id, an empty tenant and a space in the tenant. Each
  // is refused before any request.
  for (auto [user, tenant] : {std::pair<std::string, std::string>{std::string(301, 'u'), "t"},
                              {"user.demo", "t"},
                              {"u", ""},
                              {"u", "tenant demo"}}) {
    auto r = run(user, tenant);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kInvalidReplyDraftIdentity);
  }
  EXPECT_TRUE(env.transport->sent.empty());
  // A trailing slash makes the origin differ from the configured one.
  auto wrong = api_reply_draft_scope(env.services, "https://localhost/", "u", "t");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "This app can connect only to its configured LanternHook website");
}

TEST_F(ScopeCommand, PoisonedSessionLockGivesNoScope) {
  env.put_session("session.value-1");
  answer(200, envelope(identity()));
  env.locks.session.poison();
  auto r = run();  // the answer routine is the first to meet the lock
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not update the OS credential store");
}

}  // namespace
}  // namespace lh::site_api
