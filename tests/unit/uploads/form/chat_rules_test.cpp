// The chat upload's own rules: ids and checksums; what the identity and
// conversation answers must show; its refusal answer; the spent upload ids.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "uploads/chat/chat_upload_checks.h"
#include "uploads/chat/chat_upload_form.h"
#include "uploads/chat/uploads.h"
#include "util/crypto.h"
#include "uuid_sequence.h"

namespace lh::chat_upload {
namespace {

using form_upload::testing::kUuid1;
using form_upload::testing::UuidSequence;
using nlohmann::json;

// Concatenates unit n times; n of zero gives an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Only 1 to 200 bytes of ASCII letters, digits, '-' and '_' pass; a dot, a space, a slash or any
// non-ASCII byte is refused.
TEST(ChatIds, AreOneTo200AsciiLettersDigitsDashesAndUnderscores) {
  for (const std::string& ok : {std::string("a"), std::string("conv-1_X9"), repeat("z", 200)})
    EXPECT_TRUE(is_chat_id(ok)) << ok;
  for (const std::string& bad : {std::string(""), repeat("z", 201), std::string("a.b"),
                                 std::string("a b"), std::string("\xc3\xa9"), std::string("a/b")})
    EXPECT_FALSE(is_chat_id(bad)) << bad;
}

// Every refusal carries the one kChooseChatFile sentence and draws no uuid. An empty file passes
// with the checksum of no bytes, and 26214400 bytes (25 MiB) is the largest accepted. The checksum
// must be the full lower-case hex SHA-256 of the bytes.
TEST(ChatUploadForm, RefusesEveryBadInputWithTheOneFileSentence) {
  // The checksum of one 'x', matching the one-byte file of 'x' the cases build.
  const std::string sha_x = util::to_hex(util::sha256("x"));
  std::string upper = sha_x;
  // The upper-case copy differs only in case, so its refusal shows that the comparison does not
  // ignore case.
  for (char& c : upper) c = char(std::toupper(c));
  struct Case {
    const char* label;
    std::string conversation;
    std::string name;
    std::string type;
    std::size_t size;  // bytes of 'x'
    std::string checksum;
    bool ok;
  };
  // Reused by the one-byte-more case, so only its size, not its checksum, can be what is refused.
  const std::string big_sha = util::to_hex(util::sha256(std::string(26214400, 'x')));
  const Case cases[] = {
      {"plain", "conv", "x.txt", "text/plain", 1, sha_x, true},
      {"empty file", "conv", "x.txt", "text/plain", 0, util::to_hex(util::sha256("")), true},
      {"exactly 25 MiB", "conv", "x.txt", "text/plain", 26214400, big_sha, true},
      {"one byte more", "conv", "x.txt", "text/plain", 26214401, big_sha, false},
      {"bad conversation", "conv.1", "x.txt", "text/plain", 1, sha_x, false},
      {"bad name", "conv", " x.txt", "text/plain", 1, sha_x, false},
      {"bad type", "conv", "x.txt", "text/x", 1, sha_x, false},
      {"upper-case checksum", "conv", "x.txt", "text/plain", 1, upper, false},
      {"short checksum", "conv", "x.txt", "text/plain", 1, sha_x.substr(1), false},
      {"checksum of other bytes", "conv", "x.txt", "text/plain", 1, util::to_hex(util::sha256("y")),
       false},
  };
  for (const Case& c : cases) {
    UuidSequence uuids({kUuid1});
    std::vector<std::uint8_t> bytes(c.size, 'x');
    auto form =
        build_chat_upload_form(c.conversation, c.name, c.type, bytes, c.checksum, uuids.source());
    // has_value is compared first; the sentence and the draws are checked only for a case that is
    // meant to fail and did.
    EXPECT_EQ(form.has_value(), c.ok) << c.label;
    // The extra !form guard keeps error() from being read on a form that was built when it should
    // not have been.
    if (!c.ok && !form) {
      EXPECT_EQ(form.error(), kChooseChatFile) << c.label;
      EXPECT_EQ(uuids.draws(), 0u) << c.label;
    }
  }
}

// An /api/auth/me answer of the demo user in the demo workspace, changed by `edit`.
json me_answer(const std::function<void(json&)>& edit = {}) {
  // The unedited answer is the one check_chat_upload_identity accepts for u1 in t1: ok true, one
  // active member membership of t1, and a null supportSession.
  json body = {{"ok", true},
               {"data",
                {{"user", {{"id", "u1"}}},
                 {"currentTenantId", "t1"},
                 {"memberships", {{{"tenantId", "t1"}, {"active", true}, {"role", "member"}}}},
                 {"supportSession", nullptr}}}};
  // An empty std::function is skipped, so me_answer() returns the answer as written.
  if (edit) edit(body);
  return body;
}

// The identity holds only for a matching user and currentTenantId, exactly one active membership
// of t1 with an allowed role (member and superadmin pass, viewer does not), ok true and no active
// support session. Only a boolean true in active sets the support flag, even without an id; active
// as text, a missing active or a non-object supportSession refuse the identity without setting the
// flag.
TEST(ChatUploadIdentity, HoldsForTheUserInTheWorkspaceWithoutAnActiveSupportSession) {
  struct Case {
    const char* label;
    std::function<void(json&)> edit;
    bool ok;
    bool support;  // the refusal's support flag
  };
  const Case cases[] = {
      {"as sent", {}, true, false},
      {"no supportSession", [](json& b) { b["data"].erase("supportSession"); }, true, false},
      {"inactive support session",
       [](json& b) {
         b["data"]["supportSession"] = {{"active", false}};
       },
       true, false},
      {"active support session",
       [](json& b) {
         b["data"]["supportSession"] = {{"active", true}, {"id", "sup_1"}};
       },
       false, true},
      {"active support session without an id",
       [](json& b) {
         b["data"]["supportSession"] = {{"active", true}};
       },
       false, true},
      {"support session active as text",
       [](json& b) {
         b["data"]["supportSession"] = {{"active", "true"}, {"id", "s"}};
       },
       false, false},
      {"support session without active",
       [](json& b) { b["data"]["supportSession"] = json::object(); }, false, false},
      {"support session of another type", [](json& b) { b["data"]["supportSession"] = "on"; },
       false, false},
      {"other user", [](json& b) { b["data"]["user"]["id"] = "u2"; }, false, false},
      {"other workspace", [](json& b) { b["data"]["currentTenantId"] = "t2"; }, false, false},
      {"two memberships of the workspace",
       [](json& b) { b["data"]["memberships"].push_back(b["data"]["memberships"][0]); }, false,
       false},
      {"inactive membership", [](json& b) { b["data"]["memberships"][0]["active"] = false; }, false,
       false},
      {"superadmin", [](json& b) { b["data"]["memberships"][0]["role"] = "superadmin"; }, true,
       false},
      {"viewer", [](json& b) { b["data"]["memberships"][0]["role"] = "viewer"; }, false, false},
      {"ok false", [](json& b) { b["ok"] = false; }, false, false},
  };
  for (const Case& c : cases) {
    json body = me_answer(c.edit);
    EXPECT_EQ(check_chat_upload_identity(body, "https://localhost", "sess.sig", "u1", "t1"), c.ok)
        << c.label;
    EXPECT_EQ(is_active_support_session(body), c.support) << c.label;
  }
  // An empty session credential refuses even the unedited answer.
  EXPECT_FALSE(check_chat_upload_identity(me_answer(), "https://localhost", "", "u1", "t1"));
}

// The list includes a member that is not an object, a conversation without an id and one with a
// numeric id; the unedited list still passes, so these entries are passed over rather than
// refused.
site_api::ApiResult list_answer(const std::function<void(json&)>& edit = {}, int status = 200) {
  json body = {
      {"ok", true},
      {"data",
       {{"currentUserId", "u1"},
        {"tenantId", "t1"},
        {"conversations",
         {{{"id", "c1"}, {"members", {{{"userId", "u2"}}, {{"userId", "u1"}}, "not an object"}}},
          {{"id", "c2"}, {"members", {{{"userId", "u1"}}}}},
          {{"title", "no id"}},
          {{"id", 7}}}}}}};
  if (edit) edit(body);
  // No Retry-After; the status defaults to 200.
  return {status, body, std::nullopt};
}

// Holds only for a status of exactly 200 (201 is refused), ok present, a text currentUserId equal
// to u1, tenantId t1, a conversations list with c1 exactly once, and c1's members as a list naming
// u1 exactly once; c2 also naming u1 does not matter.
TEST(ChatMembership, NeedsTheConversationAndTheUserEachListedOnce) {
  struct Case {
    const char* label;
    site_api::ApiResult answer;
    bool ok;
  };
  const Case cases[] = {
      {"as sent", list_answer(), true},
      {"status 201", list_answer({}, 201), false},
      {"ok missing", list_answer([](json& b) { b.erase("ok"); }), false},
      {"other current user", list_answer([](json& b) { b["data"]["currentUserId"] = "u2"; }),
       false},
      {"current user not a text", list_answer([](json& b) { b["data"]["currentUserId"] = 1; }),
       false},
      {"other workspace", list_answer([](json& b) { b["data"]["tenantId"] = "t2"; }), false},
      {"no conversations", list_answer([](json& b) { b["data"].erase("conversations"); }), false},
      {"conversations not a list",
       list_answer([](json& b) { b["data"]["conversations"] = json::object(); }), false},
      {"conversation missing", list_answer([](json& b) { b["data"]["conversations"].erase(0); }),
       false},
      {"conversation listed twice", list_answer([](json& b) {
         // Appends a copy of c1, so c1 is listed twice.
         b["data"]["conversations"].push_back(b["data"]["conversations"][0]);
       }),
       false},
      {"members not a list",
       list_answer([](json& b) { b["data"]["conversations"][0]["members"] = "u1"; }), false},
      {"user not a member",
       list_answer([](json& b) { b["data"]["conversations"][0]["members"].erase(1); }), false},
      {"user listed twice", list_answer([](json& b) {
         // A second u1 entry in c1's members is refused just as a missing one is.
         b["data"]["conversations"][0]["members"].push_back({{"userId", "u1"}});
       }),
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_chat_membership(c.answer, "c1", "u1", "t1"), c.ok) << c.label;
}

// The status given is kept, the support flag picks chat_support or chat_upload_unavailable, the
// message is fixed, ok is false and there is no Retry-After. The page form lists status, body and
// retryAfter in that order, with retryAfter null.
TEST(ChatUploadErrorAnswer, CarriesTheStatusTheCodeAndTheOneSentence) {
  auto plain = chat_upload_error_answer(401, false);
  EXPECT_EQ(plain.status, 401);
  EXPECT_EQ(plain.body.dump(),
            R"({"error":{"code":"chat_upload_unavailable","message":"The original Chat upload )"
            R"(could not be authorized or completed"},"ok":false})");
  EXPECT_FALSE(plain.retry_after);
  auto support = chat_upload_error_answer(403, true);
  EXPECT_EQ(support.status, 403);
  EXPECT_EQ(support.body["error"]["code"], "chat_support");
  EXPECT_EQ(site_api::to_page_json(support).dump(),
            R"({"status":403,"body":{"error":{"code":"chat_support","message":"The original )"
            R"(Chat upload could not be authorized or completed"},"ok":false},"retryAfter":null})");
}

// An id can be spent once; a second spend of the same id is refused as resent.
TEST(SpentChatUploads, AnIdIsSpentOnceAndTheSetIsBounded) {
  Uploads uploads;
  EXPECT_TRUE(spend_chat_original(uploads, "id-1"));
  auto again = spend_chat_original(uploads, "id-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kChatUploadResent);

  // Filled to kMaxSpentUploadIds with distinct ids, each of which must be accepted.
  Uploads full;
  for (std::size_t i = 0; i < kMaxSpentUploadIds; ++i)
    ASSERT_TRUE(spend_chat_original(full, "id-" + std::to_string(i)));
  // A repeated id is answered as resent even when the set is full, so the duplicate check comes
  // before the bound.
  auto spent = spend_chat_original(full, "id-7");
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error(), kChatUploadResent);
  auto fresh = spend_chat_original(full, "id-new");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), kChatUploadLimit);
  // The refused fresh id was not added, so the set stays at the bound.
  EXPECT_EQ((*full.spent.lock()).size(), kMaxSpentUploadIds);

  Uploads poisoned;
  // After poison(), the spend is refused as unavailable instead of touching the set.
  poisoned.spent.poison();
  auto refused = spend_chat_original(poisoned, "id-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kChatUploadUnavailable);
  // The refused spend recorded nothing.
  EXPECT_TRUE((*poisoned.spent.lock()).empty());
}

}  // namespace
}  // namespace lh::chat_upload
