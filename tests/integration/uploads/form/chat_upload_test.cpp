// Chat attachments against devsite: the file arrives whole and is read back by cpp-httplib's
// parser; every check stops the upload in its order, with what was sent up to then and whether the
// upload id was spent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "form_env.h"
#include "site_api/answer.h"
#include "uploads/chat/upload_chat_attachment.h"
#include "util/json.h"
#include "util/uuid.h"

namespace lh::form_upload::testing {
namespace {

using chat_upload::ChatAttachmentUpload;

// The message shared by identity, id, session and transport failures, so the page cannot tell
// these apart.
constexpr char kUnavailable[] = "The original Chat upload could not be authorized or completed";
// The message for a refused file name, checksum or conversation id.
constexpr char kFileRefused[] =
    "Choose the exact reviewed Chat file of up to 25 MiB with its original name and checksum";

// Each call draws a fresh v4 upload id, so uploads in one test never share an id unless a test
// sets one.
ChatAttachmentUpload chat_args(std::vector<std::uint8_t> bytes) {
  ChatAttachmentUpload a;
  a.api_origin = "https://localhost";
  a.conversation_id = devsite::kUploadConversationId;
  a.upload_id = util::uuid_v4().value();
  a.user_id = "user_demo";
  a.tenant_id = "tenant_demo";
  a.file_name = "Report (final).pdf";
  a.mime_type = "application/pdf";
  // The checksum is taken before the bytes are moved into the struct; after the move it would hash
  // the emptied vector.
  a.checksum_sha256 = sha_hex(bytes);
  a.bytes = std::move(bytes);
  return a;
}

// "error: <sentence>" or "status <n> <error code, if any>".
std::string outcome(const std::expected<site_api::ApiResult, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string out = "status " + std::to_string(r->status);
  if (r->body.contains("error")) out += " " + r->body["error"].value("code", std::string("?"));
  return out;
}

// The lock guard is held only for the membership check and released on return.
bool spent(chat_upload::Uploads& uploads, const std::string& id) {
  auto guard = uploads.spent.lock();
  return guard->contains(id);
}

TEST(ChatUpload, AFileHoldingTheFirstBoundaryArrivesWholeUnderTheNextOne) {
  FormEnv env;
  env.sign_in();
  const std::string first = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
  const std::string second = "11111111-2222-4333-a444-555555555555";
  // The fake UUID source hands out first, then second, then nullopt; a third draw would fail.
  auto draws = std::make_shared<std::vector<std::string>>(std::vector{first, second});
  env.services.new_uuid = [draws]() -> std::optional<std::string> {
    if (draws->empty()) return std::nullopt;
    std::string next = draws->front();
    draws->erase(draws->begin());
    return next;
  };
  auto bytes = pattern_bytes(3 << 20);
  // The closing delimiter the boundary built from the first draw would give, with its dashes
  // dropped, planted in the file at offset 1000.
  const std::string planted = "\r\n--lanternhook-chat-0f1e2d3c4b5a49788695a4b3c2d1e0f0--\r\n";
  std::copy(planted.begin(), planted.end(), bytes.begin() + 1000);
  auto args = chat_args(bytes);
  // Kept before args is moved into the upload call, so the checks below can still look for them.
  const std::string upload_id = args.upload_id;
  const std::string checksum = args.checksum_sha256;
  chat_upload::Uploads uploads;

  auto r = chat_upload::api_upload_chat_attachment(env.services, uploads, std::move(args));
  ASSERT_EQ(outcome(r), "status 201");
  EXPECT_EQ(r->body["data"]["attachment"]["sha256"], sha_hex(bytes));

  auto received = env.uploads->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].kind, "chat");
  // The boundary comes from the second draw, so the first, whose delimiter occurs in the file, was
  // not used.
  EXPECT_EQ(received[0].boundary, "lanternhook-chat-1111111122224333a444555555555555");
  EXPECT_TRUE(received[0].fields.empty());
  EXPECT_EQ(received[0].file_name, "Report (final).pdf");
  EXPECT_EQ(received[0].file_type, "application/pdf");
  EXPECT_EQ(received[0].size, bytes.size());
  EXPECT_EQ(received[0].sha256, sha_hex(bytes));
  // A successful upload leaves its id recorded as spent.
  EXPECT_TRUE(spent(uploads, upload_id));

  // Identity check, conversation list, then the upload, in that order.
  EXPECT_EQ(env.sent(),
            (std::vector<std::string>{"GET /api/auth/me", "GET /api/chat/conversations",
                                      "POST /api/chat/conversations/conv_demo/attachments"}));
  for (const auto& q : env.server.requests()) {
    EXPECT_EQ(*q.header("cookie"), "em_session=" + env.session) << q.path();
    EXPECT_EQ(*q.header("accept"), "application/json") << q.path();
    EXPECT_EQ(*q.header("x-client-app"), "desktop") << q.path();
    // The upload id and the checksum stay on this side.
    EXPECT_EQ(q.raw_head.find(upload_id), std::string::npos);
    EXPECT_EQ(q.body.find(upload_id), std::string::npos);
    EXPECT_EQ(q.body.find(checksum), std::string::npos);
  }
  // The third request is the upload, sent under the second boundary.
  EXPECT_EQ(*env.server.requests()[2].header("content-type"),
            "multipart/form-data; boundary=lanternhook-chat-1111111122224333a444555555555555");
}

// Zero bytes are still sent as a file part and accepted.
TEST(ChatUpload, AnEmptyFileIsSentAndReadBackEmpty) {
  FormEnv env;
  env.sign_in();
  chat_upload::Uploads uploads;
  auto args = chat_args({});
  args.file_name = "empty.txt";
  args.mime_type = "text/plain";
  auto r = chat_upload::api_upload_chat_attachment(env.services, uploads, std::move(args));
  ASSERT_EQ(outcome(r), "status 201");
  auto received = env.uploads->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size, 0u);
  EXPECT_EQ(received[0].file_name, "empty.txt");
}

// One row per check: its setup, the expected outcome line, the exact requests sent, and whether
// the upload id ends up spent.
struct Step {
  const char* label;
  std::function<void(FormEnv&, ChatAttachmentUpload&, chat_upload::Uploads&)> setup;
  std::string outcome;
  std::vector<std::string> sent;
  bool spent;
};

const std::string kMe = "GET /api/auth/me";
const std::string kList = "GET /api/chat/conversations";
const std::string kPost = "POST /api/chat/conversations/conv_demo/attachments";

// The session is replaced just before the n-th credential read of the upload. The reads: 1 the
// capture, 2 before the identity request, 3 its answer routine, 4 before the list request, 5 its
// answer routine, 6 after the list, 7 after spending the id, 8 the upload's answer routine.
auto replace_session_at(int n) {
  // Signs in, then hooks every credential read and, on read n, overwrites the stored session
  // through inner.
  return [n](FormEnv& env, ChatAttachmentUpload&, chat_upload::Uploads&) {
    env.sign_in();
    // env is captured by reference; the hook runs only during the upload, while the loop's env is
    // still alive.
    env.store.before_read([&env, n](int read) {
      if (read == n) (void)env.store.inner.write(env.service(), "em_session", "other.session");
    });
  };
}

void signed_in(FormEnv& env, ChatAttachmentUpload&, chat_upload::Uploads&) {
  env.sign_in();
}

// The steps run in the order the upload makes its checks: local argument checks first, then the
// stored session, the site's identity and conversation list, spending the id, and finally the
// upload.
TEST(ChatUpload, ChecksRunInOrderAndEachStopsTheUploadWhereItFails) {
  const std::string origin_error =
      "error: This app can connect only to its configured LanternHook website";
  const std::vector<Step> steps = {
      {"accepted", signed_in, "status 201", {kMe, kList, kPost}, true},
      {"other origin",
       [](FormEnv& env, ChatAttachmentUpload& a, chat_upload::Uploads&) {
         env.sign_in();
         // An explicit default port is still a different origin string and is refused.
         a.api_origin = "https://localhost:443";
       },
       origin_error,
       {},
       false},
      {"bad user id",
       [](FormEnv& env, ChatAttachmentUpload& a, chat_upload::Uploads&) {
         env.sign_in();
         // A user id with a space is refused before any request.
         a.user_id = "user demo";
       },
       std::string("error: ") + kUnavailable,
       {},
       false},
      {"tenant id of 201 bytes",
       [](FormEnv& env, ChatAttachmentUpload& a, chat_upload::Uploads&) {
         env.sign_in();
         // A tenant id of 201 bytes is refused.
         a.tenant_id = std::string(201, 't');
       },
       std::string("error: ") + kUnavailable,
       {},
       false},
      {"upper-case upload id",
       [](FormEnv& env, ChatAttachmentUpload& a, chat_upload::Uploads&) {
         env.sign_in();
         // Upload ids must be lower-case.
         for (char& c : a.upload_id) c = char(std::toupper(c));
       },
       std::string("error: ") + kUnavailable,
       {},
       false},
      {"bad upload id before a bad file",
       [](FormEnv& env, ChatAttachmentUpload& a, chat_upload::Uploads&) {
         env.sign_in();
         // Both the id and the file name are bad, yet kUnavailable shows the id is checked first.
         a.upload_id = "1";
         a.file_name = "..";
       },
       std::string("error: ") + kUnavailable,
       {},
       false},
      {"upper-case checksum",
       [](FormEnv& env, ChatAttachmentUpload& a, chat_upload::Uploads&) {
         env.sign_in();
         // Checksums must be lower-case hex.
         for (char& c : a.checksum_sha256) c = char(std::toupper(c));
       },
       std::string("error: ") + kFileRefused,
       {},
       false},
      {"conversation id with a slash",
       [](FormEnv& env, ChatAttachmentUpload& a, chat_upload::Uploads&) {
         env.sign_in();
         // Conversation ids are checked locally, before any request.
         a.conversation_id = "conv_demo/../x";
       },
       std::string("error: ") + kFileRefused,
       {},
       false},
      {"no stored session",
       [](FormEnv&, ChatAttachmentUpload&, chat_upload::Uploads&) {},
       std::string("error: ") + kUnavailable,
       {},
       false},
      {"credential store unreadable",
       [](FormEnv& env, ChatAttachmentUpload&, chat_upload::Uploads&) {
         // A failing credential store gives its own message, not kUnavailable.
         env.sign_in();
         env.store.inner.fail(platform::MemoryCredentialStore::Op::Read,
                              platform::StoreError::Unavailable);
       },
       "error: OS credential storage is unavailable",
       {},
       false},
      {"session unknown to the site",
       [](FormEnv& env, ChatAttachmentUpload&, chat_upload::Uploads&) {
         // A session the site never issued is sent, and the identity request answers 401.
         env.put_session("not.issued");
       },
       "status 401 chat_upload_unavailable",
       {kMe},
       false},
      {"active support session",
       [](FormEnv& env, ChatAttachmentUpload&, chat_upload::Uploads&) {
         env.sign_in();
         // The identity answer marks an active support session, which stops the upload with 403
         // chat_support.
         env.server.route("GET", "/api/auth/me", [](devsite::Exchange& ex) {
           ex.respond_json(200, R"({"ok":true,"data":{"user":{"id":"user_demo"},)"
                                R"("currentTenantId":"tenant_demo","memberships":[{"tenantId":)"
                                R"("tenant_demo","active":true,"role":"owner"}],)"
                                R"("supportSession":{"active":true,"id":"sup_1"}}})");
         });
       },
       "status 403 chat_support",
       {kMe},
       false},
      {"another user's upload",
       [](FormEnv& env, ChatAttachmentUpload& a, chat_upload::Uploads&) {
         env.sign_in();
         // The site's identity is user_demo, so an upload for another user stops after the
         // identity request.
         a.user_id = "user_other";
       },
       "status 403 chat_upload_unavailable",
       {kMe},
       false},
      {"conversation list unavailable",
       [](FormEnv& env, ChatAttachmentUpload&, chat_upload::Uploads&) {
         env.sign_in();
         // A failing list request stops the upload before the id is spent.
         env.uploads->conversations_status = 503;
       },
       "status 503 chat_upload_unavailable",
       {kMe, kList},
       false},
      {"not a member",
       [](FormEnv& env, ChatAttachmentUpload&, chat_upload::Uploads&) {
         env.sign_in();
         // Each list variant that leaves membership unclear stops with 403 after the list request.
         env.uploads->conversations = devsite::ConversationList::NotMember;
       },
       "status 403 chat_upload_unavailable",
       {kMe, kList},
       false},
      {"conversation listed twice",
       [](FormEnv& env, ChatAttachmentUpload&, chat_upload::Uploads&) {
         env.sign_in();
         env.uploads->conversations = devsite::ConversationList::ListedTwice;
       },
       "status 403 chat_upload_unavailable",
       {kMe, kList},
       false},
      {"member listed twice",
       [](FormEnv& env, ChatAttachmentUpload&, chat_upload::Uploads&) {
         env.sign_in();
         env.uploads->conversations = devsite::ConversationList::MemberListedTwice;
       },
       "status 403 chat_upload_unavailable",
       {kMe, kList},
       false},
      {"another user's list",
       [](FormEnv& env, ChatAttachmentUpload&, chat_upload::Uploads&) {
         env.sign_in();
         env.uploads->conversations = devsite::ConversationList::OtherUser;
       },
       "status 403 chat_upload_unavailable",
       {kMe, kList},
       false},
      {"conversation of which the user is no member",
       [](FormEnv& env, ChatAttachmentUpload& a, chat_upload::Uploads&) {
         env.sign_in();
         // The conversation is listed, but the user is not its member.
         a.conversation_id = devsite::kOtherConversationId;
       },
       "status 403 chat_upload_unavailable",
       {kMe, kList},
       false},
      {"session replaced before the list request",
       replace_session_at(4),
       "status 403 chat_upload_unavailable",
       {kMe},
       false},
      {"session replaced after the list",
       replace_session_at(6),
       "status 403 chat_upload_unavailable",
       {kMe, kList},
       false},
      {"session replaced after the id was spent",
       replace_session_at(7),
       "status 403 chat_upload_unavailable",
       {kMe, kList},
       true},
      {"upload id spent before",
       [](FormEnv& env, ChatAttachmentUpload& a, chat_upload::Uploads& u) {
         env.sign_in();
         // Spending the id beforehand makes the upload fail after the list request, with the id
         // still recorded.
         ASSERT_TRUE(chat_upload::spend_chat_original(u, a.upload_id));
       },
       "error: The original Chat upload cannot be resent. Review its current source",
       {kMe, kList},
       true},
      {"spent ids unusable",
       [](FormEnv& env, ChatAttachmentUpload&, chat_upload::Uploads& u) {
         env.sign_in();
         // A poisoned spent set gives kUnavailable, and the id is not reported spent.
         u.spent.poison();
       },
       std::string("error: ") + kUnavailable,
       {kMe, kList},
       false},
      {"site refuses the file",
       [](FormEnv& env, ChatAttachmentUpload&, chat_upload::Uploads&) {
         env.sign_in();
         // A refusal from the site still spends the id.
         env.uploads->refuse_uploads = 413;
       },
       "status 413 upload_refused",
       {kMe, kList, kPost},
       true},
      {"connection reset before the answer",
       [](FormEnv& env, ChatAttachmentUpload&, chat_upload::Uploads&) {
         env.sign_in();
         // The upload reached the server, so the id stays spent even without an answer.
         env.server.route("POST", "/api/chat/conversations/conv_demo/attachments",
                          [](devsite::Exchange& ex) { ex.reset(); });
       },
       std::string("error: ") + kUnavailable,
       {kMe, kList, kPost},
       true},
  };
  // Each step gets a fresh env and spent set, so no step sees another's session or spent ids.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    FormEnv env;
    chat_upload::Uploads uploads;
    auto args = chat_args(pattern_bytes(4096));
    step.setup(env, args, uploads);
    // Read after setup, since some setups change the id.
    const std::string id = args.upload_id;
    auto r = chat_upload::api_upload_chat_attachment(env.services, uploads, std::move(args));
    EXPECT_EQ(outcome(r), step.outcome);
    EXPECT_EQ(env.sent(), step.sent);
    EXPECT_EQ(spent(uploads, id), step.spent);
  }
}

TEST(ChatUpload, ARefusedSessionIsForgottenAndAnUploadThatFailedCannotBeRetriedWithItsId) {
  FormEnv env;
  env.put_session("not.issued");
  chat_upload::Uploads uploads;
  auto r = chat_upload::api_upload_chat_attachment(env.services, uploads, chat_args({1, 2, 3}));
  EXPECT_EQ(outcome(r), "status 401 chat_upload_unavailable");
  EXPECT_EQ(r->body["error"]["message"], kUnavailable);
  // After the 401 the stored session is removed.
  EXPECT_EQ(env.stored(), std::nullopt);  // the answer routine's 401 rule

  env.sign_in();
  env.server.route("POST", "/api/chat/conversations/conv_demo/attachments",
                   [](devsite::Exchange& ex) { ex.reset(); });
  auto args = chat_args({1, 2, 3});
  // The copy keeps the same upload id for the retry below.
  auto retry = args;
  EXPECT_EQ(
      outcome(chat_upload::api_upload_chat_attachment(env.services, uploads, std::move(args))),
      std::string("error: ") + kUnavailable);
  // The reset spent the id, so the retry is refused locally.
  EXPECT_EQ(
      outcome(chat_upload::api_upload_chat_attachment(env.services, uploads, std::move(retry))),
      "error: The original Chat upload cannot be resent. Review its current source");
}

TEST(ChatUpload, UploadsWithTheSameIdSendOneFileAndOthersAllArrive) {
  FormEnv env;
  env.sign_in();
  chat_upload::Uploads uploads;
  const std::string shared_id = util::uuid_v4().value();
  // Three threads share one upload id; three more have their own.
  constexpr int kSame = 3;
  constexpr int kOwn = 3;
  std::atomic<int> accepted{0};
  std::atomic<int> resent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSame + kOwn; ++i) {
    threads.emplace_back([&, i] {
      // A different value per thread so each file differs.
      auto bytes = pattern_bytes(50000, std::uint32_t(i + 1));
      chat_upload::ChatAttachmentUpload a;
      a.api_origin = "https://localhost";
      a.conversation_id = devsite::kUploadConversationId;
      a.upload_id = i < kSame ? shared_id : util::uuid_v4().value();
      a.user_id = "user_demo";
      a.tenant_id = "tenant_demo";
      a.file_name = "part " + std::to_string(i) + ".csv";
      a.mime_type = "text/csv";
      a.checksum_sha256 = sha_hex(bytes);
      a.bytes = std::move(bytes);
      auto r = chat_upload::api_upload_chat_attachment(env.services, uploads, std::move(a));
      // Outcomes other than a 201 or the resent error are counted nowhere and make the totals
      // below fail.
      if (r && r->status == 201)
        ++accepted;
      else if (!r && r.error() == chat_upload::kChatUploadResent)
        ++resent;
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one of the shared-id uploads goes through, along with every own-id upload.
  EXPECT_EQ(accepted.load(), 1 + kOwn);
  EXPECT_EQ(resent.load(), kSame - 1);
  // The site received one file per accepted upload, so no duplicate shared-id file was sent.
  EXPECT_EQ(env.uploads->received_count(), std::size_t(1 + kOwn));
}

}  // namespace
}  // namespace lh::form_upload::testing
