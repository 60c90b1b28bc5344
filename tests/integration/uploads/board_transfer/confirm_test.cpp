// Confirmation and forgetting end to end: the page's calls through the dispatcher, the site checks
// and POST /api/attachments at devsite, and the record's phases.
#include <gtest/gtest.h>

#include "transfer_env.h"

namespace lh::board_upload::testing {
namespace confirm_test {

using shell::testing::err;

// The three log lines a confirmation can produce, in the order env.log() records them: the session
// check, the board's list check and the attachment POST.
const std::string kMe = "GET /api/auth/me";
const std::string kList = "GET /api/lists/board_roadmap";
const std::string kPost = "POST /api/attachments";

// Builds the exact page answer for a created attachment: `n` gives the id `att_n`, so the first
// attachment made in a fresh env is att_1 and the next att_2, and `created` is copied into
// createdAt unchanged.
std::string attachment_answer(int n, const std::string& created) {
  const std::string id = "att_" + std::to_string(n);
  return R"({"status":200,"body":{"data":{"attachment":{"contentType":"application/pdf","createdAt":")" +
         created + R"(","filename":"Q3 plan (final).pdf","id":")" + id +
         R"(","size":1000,"url":"/api/attachments/)" + id +
         R"(/download"}},"ok":true},"retryAfter":null})";
}

TEST(BoardConfirmation, ConfirmsOnceAndAnswersAgainWithoutASecondPost) {
  TransferEnv env;
  env.sign_in();
  const std::string id = transferred_upload(env);
  const std::string pathname = env.pathname();

  // Filled inside the POST handler, so it holds the phase the record had while the request was
  // still in flight.
  std::optional<UploadPhase> during;
  env.attachments->set_script([&](devsite::Exchange&) {
    during = env.phase(id);
    return false;  // then the usual answer
  });
  const std::string answer = attachment_answer(1, "2027-01-15T08:00:00.000Z");
  EXPECT_EQ(env.confirm(id), answer);
  EXPECT_EQ(during, UploadPhase::confirming);
  EXPECT_EQ(env.phase(id), UploadPhase::confirmed);
  EXPECT_EQ(env.log(), (std::vector<std::string>{kMe, kList, kPost}));
  // The POST body names the blob by the pathname the board issued, and takes seq 2 and publicId
  // roadmap from the reservation's board item.
  const auto post = env.server.requests().back();
  EXPECT_EQ(
      post.body,
      R"({"blobUrl":")" + pathname +
          R"(","contentType":"application/pdf","filename":"Q3 plan (final).pdf","publicId":"roadmap","seq":2,"size":1000})");
  EXPECT_EQ(*post.header("Content-Type"), "application/json");

  // Again: the checks run, the POST does not, and the same attachment comes back.
  env.server.clear_requests();
  // The same answer, att_1 with the same createdAt, comes back without asking devsite to create
  // anything.
  EXPECT_EQ(env.confirm(id), answer);
  EXPECT_EQ(env.log(), (std::vector<std::string>{kMe, kList}));
  // created() counts the attachments devsite made; it stays 1 after both confirmations.
  EXPECT_EQ(env.attachments->created(), 1);
}

TEST(BoardConfirmation, RefusalsAndAFailedConfirmationThatIsSentAgain) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    devsite::HeaderList headers;
    std::string answer;
    // The phase the record is left in; nullopt means the record no longer exists.
    std::optional<UploadPhase> left;
  };
  // The 429 answer is the plain refusal with its trailing `null}` (5 chars) cut off and `"30"}`
  // appended, so retryAfter carries the Retry-After header value as a string.
  const std::string refused429 = refusal(429, "board_upload_unavailable");
  const std::vector<Case> cases{
      {"429 with Retry-After",
       429,
       R"({"ok":false})",
       {{"Retry-After", "30"}},
       refused429.substr(0, refused429.size() - std::string("null}").size()) + "\"30\"}",
       UploadPhase::confirm_failed},
      {"200 whose ok is false",
       200,
       R"({"ok":false})",
       {},
       refusal(200, "board_upload_unavailable"),
       UploadPhase::confirm_failed},
      {"403", 403, R"({"ok":false})", {}, refusal(403, "forbidden"), UploadPhase::confirm_failed},
      // The site's 401 also ends the stored session, which forgets the origin's uploads.
      {"401 for the same session",
       401,
       R"({"ok":false})",
       {},
       refusal(401, "unauthenticated"),
       std::nullopt},
      {"accepted with another file name",
       201,
       R"({"ok":true,"data":{"attachment":{"id":"a1","filename":"other.pdf","contentType":"application/pdf","size":1000,"url":"/api/attachments/a1/download","createdAt":"2027-01-15T08:00:00Z"}}})",
       {},
       err(kMessage),
       UploadPhase::confirm_failed},
  };
  // A fresh env per case, so no record or session carries over between cases.
  for (const auto& c : cases) {
    TransferEnv env;
    env.sign_in();
    const std::string id = transferred_upload(env);
    // The script answers each POST itself and returns true, so devsite's usual handling and
    // attachment creation do not run.
    env.attachments->set_script([&c](devsite::Exchange& ex) {
      // Content-Type always comes first, then the case's own headers such as Retry-After.
      devsite::HeaderList h{{"Content-Type", "application/json"}};
      h.insert(h.end(), c.headers.begin(), c.headers.end());
      ex.respond(c.status, h, c.body);
      return true;
    });
    EXPECT_EQ(env.confirm(id), c.answer) << c.name;
    EXPECT_EQ(env.phase(id), c.left) << c.name;
    // Only confirm_failed records are sent again; the 401 case has no record left to confirm.
    if (c.left != UploadPhase::confirm_failed) continue;
    // From confirm_failed the next confirmation sends the POST again and succeeds.
    env.attachments->set_script({});
    env.server.clear_requests();
    // Still att_1: every refusal above was the script's answer, so devsite had created nothing
    // before this retry.
    EXPECT_EQ(env.confirm(id), attachment_answer(1, "2027-01-15T08:00:00.000Z")) << c.name;
    EXPECT_EQ(env.log(), (std::vector<std::string>{kMe, kList, kPost})) << c.name;
    EXPECT_EQ(env.phase(id), UploadPhase::confirmed) << c.name;
  }
}

TEST(BoardConfirmation, SessionChangeWhileThePostRuns) {
  struct Case {
    const char* name;
    int status;  // what the site answers after the change
    std::string answer;
    std::optional<UploadPhase> left;
  };
  const std::vector<Case> cases{
      // Accepted for a session that is gone: 403, and the change forgot the record.
      {"accepted", 0, refusal(403, "forbidden"), std::nullopt},
      // A 401 while another session is stored is reported as 403.
      {"401", 401, refusal(403, "forbidden"), std::nullopt},
  };
  for (const auto& c : cases) {
    TransferEnv env;
    env.sign_in();
    const std::string id = transferred_upload(env);
    env.attachments->set_script([&](devsite::Exchange& ex) {
      // The session is replaced while the POST is being handled, before its answer reaches the
      // program.
      env.change_session(env.site.issue_session(env.site.now_ms()));
      if (!c.status) return false;
      ex.respond_json(c.status, R"({"ok":false})");
      return true;
    });
    EXPECT_EQ(env.confirm(id), c.answer) << c.name;
    EXPECT_EQ(env.phase(id), c.left) << c.name;
  }
}

TEST(BoardConfirmation, OnlyTransferredUploadsAreConfirmed) {
  TransferEnv env;
  env.sign_in();
  const auto bytes = file_of(1000);
  const std::string id = env.reserve_file(bytes);
  // Cleared so the log holds only the confirmation's requests, not the reservation's.
  env.server.clear_requests();
  EXPECT_EQ(env.confirm(id), err(kMessage));
  // The checks still run for a reserved upload, but no POST is sent and the phase is unchanged.
  EXPECT_EQ(env.log(), (std::vector<std::string>{kMe, kList}));
  EXPECT_EQ(env.phase(id), UploadPhase::reserved);

  // A failed transfer is confirmed like any other: the site decides whether the blob exists.
  env.blob->script("put", [](devsite::Exchange& ex) { ex.respond_json(503, "{}"); });
  EXPECT_EQ(env.transfer(id, bytes), err(kMessage));
  ASSERT_EQ(env.phase(id), UploadPhase::transfer_failed);
  EXPECT_EQ(env.confirm(id), attachment_answer(1, "2027-01-15T08:00:00.000Z"));

  // A board archived since the reservation still takes its attachment.
  env.blob->script("put", {});
  const std::string other = env.reserve_file(bytes);
  ASSERT_EQ(env.transfer(other, bytes), transferred(other));
  env.boards->edit_board("board_roadmap",
                         [](devsite::DemoBoard& b) { b.archived_at = "2027-01-15T08:00:00Z"; });
  // The second attachment created in this env, hence att_2.
  EXPECT_EQ(env.confirm(other), attachment_answer(2, "2027-01-15T08:00:00.000Z"));
}

TEST(BoardConfirmation, AnotherIdentityIsRefusedBeforeThePost) {
  TransferEnv env;
  env.sign_in();
  const std::string id = transferred_upload(env);
  // Another user id than the reservation's: refused before any request.
  std::string payload = env.ids(id) + "}";
  // Swaps the 9 characters of "user_demo" for "user_demp", leaving the rest of the payload intact.
  payload.replace(payload.find("user_demo"), 9, "user_demp");
  EXPECT_EQ(env.call("api_confirm_board_attachment", payload), err(kMessage));
  // Not even the session or list checks reach the site.
  EXPECT_TRUE(env.server.requests().empty());
  EXPECT_EQ(env.phase(id), UploadPhase::transferred);
  // The trailing slash makes this origin differ from the configured one used in ids(), and it is
  // refused by name.
  EXPECT_EQ(env.call("api_confirm_board_attachment",
                     R"({"apiOrigin":"https://localhost/","uploadId":")" + id +
                         R"(","userId":"user_demo","tenantId":"tenant_demo"})"),
            err("This app can connect only to its configured LanternHook website"));
}

TEST(BoardForget, AnyPhaseOnceAndTheIdIsNeverReservedAgain) {
  TransferEnv env;
  env.sign_in();
  const auto bytes = file_of(1000);
  const std::string forgotten =
      R"({"status":200,"body":{"data":{"forgotten":true},"ok":true},"retryAfter":null})";
  std::vector<std::string> ids;
  // The list holds one upload per phase: reserved, transferred, then confirmed.
  ids.push_back(env.reserve_file(bytes));  // reserved
  ids.push_back(transferred_upload(env));  // transferred
  ids.push_back(transferred_upload(env));
  ASSERT_NE(env.confirm(ids.back()).find("\"ok\":true"), std::string::npos);  // confirmed
  env.server.clear_requests();
  for (const auto& id : ids) {
    EXPECT_EQ(env.forget(id), forgotten);
    EXPECT_EQ(env.phase(id), std::nullopt);
    // A second forget finds no record and fails.
    EXPECT_EQ(env.forget(id), err(kMessage));
  }
  // Forgetting asks nothing of the site.
  EXPECT_TRUE(env.server.requests().empty());
  // A reservation with a forgotten id and otherwise matching metadata is still refused.
  nlohmann::json again = roadmap_metadata(ids.front());
  again["size"] = 1000;
  again["checksumSha256"] = TransferEnv::checksum(bytes);
  EXPECT_EQ(env.reserve(again), err(kMessage));
  // As with confirmation, an origin with a trailing slash is refused before the upload id is
  // looked at.
  EXPECT_EQ(env.call("api_forget_board_attachment",
                     R"({"apiOrigin":"https://localhost/","uploadId":")" + ids[0] +
                         R"(","userId":"user_demo","tenantId":"tenant_demo"})"),
            err("This app can connect only to its configured LanternHook website"));
}

}  // namespace confirm_test
}  // namespace lh::board_upload::testing
