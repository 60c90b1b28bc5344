/*
 * Tests the paired session, which is a credential kept as compact JSON under the store key
 * "paired_session_v1". The tests cover the token check, strict parsing, reading and storing with
 * their stream and upload side effects, matching a request's token, confirming an identity,
 * applying answers that rotate or delete the token, and revocation. The Paired fixture plants raw
 * text in the store, so malformed entries can be tested alongside valid ones.
 */
#include <gtest/gtest.h>

#include "../site_api/fakes.h"
#include "site_api/paired_session.h"
#include "util/uuid.h"

namespace lh::site_api {
namespace {

using nlohmann::json;
using platform::MemoryCredentialStore;
using platform::StoreError;
using testing::Env;
using testing::FakeAnswer;

constexpr char kNotConfirmed[] =
    "Browser sign-in could not be confirmed. Start a new sign-in request.";
// The token has the 16 to 8192 bytes and the alphabet that is_valid_session_token accepts.
const Credential kRecord{"tok_ABCDEFGHIJKLMN.1", "sid_1", "user_demo", "tenant_demo"};

struct Paired : ::testing::Test {
  Env env;
  // env is declared first, so it exists before its origin is copied. Commands given this origin
  // pass the origin check.
  std::string origin = env.services.origin;
  void put_raw(const std::string& text) {
    (void)env.store.write(env.service(), "paired_session_v1", text);
  }
  std::optional<std::string> raw() const {
    return env.store.peek(env.service(), "paired_session_v1");
  }
  void put(const Credential& c) { put_raw(paired_session_json(c)); }
};

// Accepted tokens are 16 to 8192 bytes of letters, digits, '-', '.' and '_'. '+', '=' and spaces
// are refused.
TEST(SessionToken, LengthAndAlphabet) {
  EXPECT_TRUE(is_valid_session_token(std::string(16, 'a')));
  EXPECT_TRUE(is_valid_session_token(std::string(8192, 'Z')));
  EXPECT_TRUE(is_valid_session_token("abc-DEF.ghi_0123"));
  EXPECT_FALSE(is_valid_session_token(std::string(15, 'a')));
  EXPECT_FALSE(is_valid_session_token(std::string(8193, 'a')));
  EXPECT_FALSE(is_valid_session_token("abcdefghijklmno+"));
  EXPECT_FALSE(is_valid_session_token("abcdefghijklmno="));
  EXPECT_FALSE(is_valid_session_token("abcdefgh ijklmnop"));
}

// Output key order is fixed whatever the input order, and surrounding whitespace is tolerated.
TEST(StoredForm, WritesCompactOrderedJsonAndReadsStrictly) {
  EXPECT_EQ(
      paired_session_json(kRecord),
      R"({"token":"tok_ABCDEFGHIJKLMN.1","sid":"sid_1","user_id":"user_demo","tenant_id":"tenant_demo"})");
  auto reordered = parse_paired_session(
      R"( { "tenant_id" : "tenant_demo", "user_id":"user_demo", "sid":"sid_1", "token":"tok_ABCDEFGHIJKLMN.1" } )");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(paired_session_json(*reordered), paired_session_json(kRecord));

  const std::string good_tail = R"("sid":"sid_1","user_id":"user_demo","tenant_id":"tenant_demo")";
  // Each of these is refused: an extra key, a missing sid, a 15-byte token, a dot in the sid, a
  // duplicate key, a numeric sid, trailing text, an array and empty input.
  for (
      const std::string& bad : std::vector<std::string>{
          R"({"token":"tok_ABCDEFGHIJKLMN.1",)" + good_tail + R"(,"extra":"x"})",
          R"({"token":"tok_ABCDEFGHIJKLMN.1","user_id":"user_demo","tenant_id":"tenant_demo"})",
          R"({"token":"fifteen_bytes_x",)" + good_tail + "}",
          R"({"token":"tok_ABCDEFGHIJKLMN.1","sid":"sid.1","user_id":"user_demo","tenant_id":"tenant_demo"})",
          R"({"token":"tok_ABCDEFGHIJKLMN.1","token":"tok_ABCDEFGHIJKLMN.1",)" + good_tail + "}",
          R"({"token":"tok_ABCDEFGHIJKLMN.1","sid":1,"user_id":"user_demo","tenant_id":"tenant_demo"})",
          R"({"token":"tok_ABCDEFGHIJKLMN.1",)" + good_tail + "} {}",
          R"(["tok_ABCDEFGHIJKLMN.1"])",
          "",
      })
    EXPECT_FALSE(parse_paired_session(bad)) << bad;
}

// A missing entry is an empty value, not an error. A short token makes all three readers fail with
// kNotConfirmed, and the bad entry is left in place.
TEST_F(Paired, ReadReportsUnreadableEntriesAndKeepsThem) {
  EXPECT_EQ(read_paired_session(env.services, origin).value(), std::nullopt);
  EXPECT_EQ(current_paired_session(env.services, origin).value(), std::nullopt);
  put_raw(R"({"token":"short","sid":"s","user_id":"u","tenant_id":"t"})");
  for (auto r : {read_paired_session(env.services, origin).error(),
                 current_paired_session(env.services, origin).error(),
                 paired_credential_for(env.services, origin, "paired:short").error()})
    EXPECT_EQ(r, kNotConfirmed);
  EXPECT_TRUE(raw());
  env.store.fail(MemoryCredentialStore::Op::Read, StoreError::Unavailable);
  EXPECT_EQ(read_paired_session(env.services, origin).error(),
            "OS credential storage is unavailable");
}

// Storing nullopt when nothing is stored still stops streams and forgets uploads.
TEST_F(Paired, StoreAndDeleteStopStreamsAndForgetUploadsEvenWithoutChange) {
  ASSERT_TRUE(store_paired_session(env.services, origin, std::nullopt));  // nothing stored
  EXPECT_EQ(env.streams_stopped, 1);
  EXPECT_EQ(env.uploads_forgotten, 1);
  ASSERT_TRUE(store_paired_session(env.services, origin, kRecord));
  // The current session is the token prefixed with "paired:".
  EXPECT_EQ(current_paired_session(env.services, origin).value(), "paired:" + kRecord.token);
  ASSERT_TRUE(store_paired_session(env.services, origin, std::nullopt));
  EXPECT_FALSE(raw());
  // Each of the three successful store calls stopped streams once.
  EXPECT_EQ(env.streams_stopped, 3);

  put(kRecord);
  // A failed remove leaves the counters at 3 and keeps the record, so the side effects run only
  // after a successful change.
  env.store.fail(MemoryCredentialStore::Op::Remove, StoreError::Failed);
  auto failed = store_paired_session(env.services, origin, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not update the OS credential store");
  EXPECT_EQ(env.streams_stopped, 3);  // untouched by a failed delete
  EXPECT_TRUE(raw());
}

TEST_F(Paired, CredentialForAndConfirmation) {
  put(kRecord);
  EXPECT_EQ(paired_credential_for(env.services, origin, "paired:" + kRecord.token)->sid, "sid_1");
  // A token that differs from the stored one means the request was superseded.
  EXPECT_EQ(paired_credential_for(env.services, origin, "paired:other_token_12345").error(),
            "This sign-in request was cancelled or replaced.");

  json me = {
      {"ok", true},
      {"data",
       {{"user", {{"id", "user_demo"}}},
        {"currentTenantId", "tenant_demo"},
        {"memberships",
         json::array({{{"tenantId", "tenant_demo"}, {"active", true}, {"role", "member"}}})}}}};
  // A member role is enough here, unlike the reply-draft scope rules.
  EXPECT_EQ(confirm_paired_session(env.services, origin, kRecord, {}, me).value(), true);
  EXPECT_TRUE(raw());

  // Another request rotated the token in between: not this request's session any more.
  Credential sent = kRecord;
  sent.token = "older_token_ABCDEFG";
  EXPECT_EQ(confirm_paired_session(env.services, origin, sent, {}, me).error(),
            "This sign-in request was cancelled or replaced.");
  // ...unless this very answer carried the rotation.
  EXPECT_EQ(
      confirm_paired_session(env.services, origin, sent, {{"X-Session-Token", kRecord.token}}, me)
          .value(),
      true);

  json other = me;
  other["data"]["currentTenantId"] = "tenant_x";
  // A mismatched tenant gives false rather than an error, and it deletes the record and stops
  // streams.
  EXPECT_EQ(confirm_paired_session(env.services, origin, kRecord, {}, other).value(), false);
  EXPECT_FALSE(raw());
  EXPECT_GE(env.streams_stopped, 1);
}

// The cases show that only 2xx answers rotate, and the first valid header wins. An empty token or
// bad alphabet fails and keeps the record, while a non-ASCII byte is ignored without failing. A
// 401 deletes only when the token used is the stored one, and a 500 never deletes.
TEST_F(Paired, AnswersRotateOrDeleteOnlyTheirOwnSession) {
  const std::string used = "paired:" + kRecord.token;
  const std::string rotated = "rotated_token_0123456789";
  struct Case {
    const char* name;
    std::string used;
    int status;
    net::Headers headers;
    std::optional<std::string> token_after;  // none: deleted
    bool fails;
  } cases[] = {
      {"same token", used, 200, {{"x-session-token", kRecord.token}}, kRecord.token, false},
      {"new token", used, 200, {{"X-Session-Token", rotated}}, rotated, false},
      {"first header wins",
       used,
       204,
       {{"x-session-token", rotated}, {"x-session-token", "zzzzzzzzzzzzzzzzzzzz"}},
       rotated,
       false},
      {"empty header", used, 200, {{"x-session-token", ""}}, kRecord.token, true},
      {"bad alphabet", used, 200, {{"x-session-token", "abcdefghijklmnop+"}}, kRecord.token, true},
      {"non-ascii byte",
       used,
       200,
       {{"x-session-token", "abcdefghijklmnop\x80"}},
       kRecord.token,
       false},
      {"401 deletes", used, 401, {}, std::nullopt, false},
      {"401 of an older token", "paired:older_token_ABCDEFG", 401, {}, kRecord.token, false},
      {"401 of an em_session", "abc.def", 401, {}, kRecord.token, false},
      {"403 never rotates", used, 403, {{"x-session-token", rotated}}, kRecord.token, false},
      {"500 never deletes", used, 500, {}, kRecord.token, false},
  };
  for (const auto& c : cases) {
    // The record is restored before every case, so each outcome starts from kRecord.
    put(kRecord);
    auto r = apply_paired_response(env.services, origin, c.used, c.status, c.headers);
    EXPECT_EQ(!r, c.fails) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), kNotConfirmed) << c.name;
    }
    auto after = read_paired_session(env.services, origin).value();
    if (c.token_after) {
      ASSERT_TRUE(after) << c.name;
      EXPECT_EQ(after->token, *c.token_after) << c.name;
      EXPECT_EQ(after->sid, kRecord.sid) << c.name;
      EXPECT_EQ(after->tenant_id, kRecord.tenant_id) << c.name;
    } else {
      EXPECT_FALSE(after) << c.name;
    }
  }
}

TEST_F(Paired, RevocationRequestAndOutcomes) {
  // 200, 204, 401 and 404 all count as revoked.
  for (int status : {200, 204, 401, 404}) {
    env.transport->next = FakeAnswer{.status = status};
    EXPECT_TRUE(revoke_paired_session(env.services, origin, kRecord)) << status;
  }
  const net::Request& sent = env.transport->sent.back();
  EXPECT_EQ(sent.method, "DELETE");
  EXPECT_EQ(sent.url, "https://localhost/api/auth/sessions/sid_1");
  // The token goes in a Bearer header, never in a cookie, and a UUIDv4 Idempotency-Key accompanies
  // it.
  EXPECT_EQ(*net::find_header(sent.headers, "Authorization"), "Bearer " + kRecord.token);
  EXPECT_TRUE(util::is_canonical_uuid_v4(*net::find_header(sent.headers, "Idempotency-Key")));
  EXPECT_FALSE(sent.body);
  EXPECT_EQ(net::find_header(sent.headers, "Cookie"), nullptr);

  // A 500, a 403 and a missing response head all fail with kNotConfirmed.
  for (FakeAnswer a :
       {FakeAnswer{.status = 500}, FakeAnswer{.status = 403}, FakeAnswer{.no_head = true}}) {
    env.transport->next = a;
    auto r = revoke_paired_session(env.services, origin, kRecord);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNotConfirmed);
  }
  // Nothing was ever stored, so no record appears locally.
  EXPECT_FALSE(raw());  // changes nothing locally
}

// With both a cookie session and a paired record stored, the bound seams pick the paired one.
TEST_F(Paired, BoundSeamsMakeThePairedSessionWinInRequests) {
  bind_paired_session(env.services);
  env.put_session("cookie.value");
  put(kRecord);
  auto chosen = current_session_credential(env.services, origin);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "paired:" + kRecord.token);
}

}  // namespace
}  // namespace lh::site_api
