// The transfer command end to end: the page's call through the dispatcher, the site checks at
// devsite, the claim, and the bytes to the blob-storage stand-in or a presigned URL.
#include <gtest/gtest.h>

#include "transfer_env.h"

namespace lh::board_upload::testing {
namespace {

using shell::testing::err;

const std::string kMe = "GET /api/auth/me";
const std::string kList = "GET /api/lists/board_roadmap";
const std::string kMpu = "POST /api/blob/mpu";

TEST(BoardTransfer, RequestOrderBySize) {
  struct Case {
    std::size_t size;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases{
      {5'242'879, {kMe, kList, "PUT /api/blob/"}},
      {8'388'609,
       {kMe, kList, kMpu + " create", kMe, kList, kMpu + " upload #1", kMe, kList,
        kMpu + " upload #2", kMe, kList, kMpu + " complete"}},
      {26'214'400,
       {kMe, kList, kMpu + " create", kMe, kList, kMpu + " upload #1", kMe, kList,
        kMpu + " upload #2", kMe, kList, kMpu + " upload #3", kMe, kList, kMpu + " upload #4", kMe,
        kList, kMpu + " complete"}},
  };
  for (const auto& c : cases) {
    TransferEnv env;
    const std::string session = env.sign_in();
    const auto bytes = file_of(c.size);
    const std::string id = env.reserve_file(bytes);
    env.server.clear_requests();

    EXPECT_EQ(env.transfer(id, bytes), transferred(id)) << c.size;
    EXPECT_EQ(env.log(), c.log) << c.size;
    EXPECT_EQ(env.phase(id), UploadPhase::transferred);
    auto stored = env.blob->object(env.pathname());
    ASSERT_TRUE(stored) << c.size;
    EXPECT_TRUE(*stored == std::string(bytes.begin(), bytes.end())) << c.size;

    // Site requests carry the session; blob requests carry the client token and nothing of the
    // site's.
    const std::string token = env.boards->issued().back().token;
    for (const auto& r : env.server.requests()) {
      if (r.path().starts_with("/api/blob")) {
        EXPECT_EQ(*r.header("authorization"), "Bearer " + token);
        EXPECT_EQ(*r.header("x-vercel-blob-store-id"), env.boards->store_id());
        EXPECT_EQ(*r.header("x-content-type"), "application/pdf");
        for (const char* name : {"cookie", "x-client-app", "accept", "user-agent"})
          EXPECT_FALSE(r.header(name)) << name << " on " << r.raw_head;
        if (r.header("x-mpu-action") && *r.header("x-mpu-action") == "complete") {
          EXPECT_EQ(*r.header("content-type"), "application/json");
        } else {
          EXPECT_FALSE(r.header("content-type")) << r.raw_head;
        }
      } else {
        EXPECT_EQ(*r.header("Cookie"), "em_session=" + session);
      }
    }
  }
}

TEST(BoardTransfer, PresignedUrl) {
  TransferEnv env;
  env.sign_in();
  env.boards->set_target_kind(devsite::DemoBoards::TargetKind::S3);
  const auto bytes = file_of(6'000'000);
  const std::string id = env.reserve_file(bytes);
  auto url = util::parse_url(env.boards->issued().back().url);
  ASSERT_TRUE(url);
  env.s3_blob->accept_presigned(env.s3, url->path);
  env.server.clear_requests();

  EXPECT_EQ(env.transfer(id, bytes), transferred(id));
  EXPECT_EQ(env.log(), (std::vector<std::string>{kMe, kList}));
  auto put = env.s3.requests();
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].method, "PUT");
  EXPECT_EQ(put[0].target, url->path + "?" + *url->query);
  std::vector<std::pair<std::string, std::string>> headers;
  for (auto [n, v] : put[0].headers) {
    for (char& ch : n) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    headers.emplace_back(n, v);
  }
  EXPECT_EQ(headers,
            (std::vector<std::pair<std::string, std::string>>{{"host", "uploads.lanternhook.test"},
                                                              {"content-type", "application/pdf"},
                                                              {"content-length", "6000000"}}));
  EXPECT_TRUE(env.s3_blob->object(url->path) == std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(env.phase(id), UploadPhase::transferred);
}

// Each phase a transfer can leave behind, seen through the page's answers and the record.
TEST(BoardTransfer, PhasesOfATransfer) {
  TransferEnv env;
  env.sign_in();
  const auto bytes = file_of(1000);
  const std::string id = env.reserve_file(bytes);

  // While the bytes travel, the record is `transferring` and holds no target any more.
  std::optional<UploadPhase> during;
  bool had_target = true;
  env.blob->script("put", [&](devsite::Exchange& ex) {
    during = env.phase(id);
    {
      auto guard = env.uploads().state.lock();
      had_target = guard->records.at(id).target.has_value();
    }
    ex.respond_json(500, R"({"error":{"code":"service_unavailable"}})");
  });
  EXPECT_EQ(env.transfer(id, bytes), err(kMessage));
  EXPECT_EQ(during, UploadPhase::transferring);
  EXPECT_FALSE(had_target);
  EXPECT_EQ(env.phase(id), UploadPhase::transfer_failed);

  // No second transfer starts from a failed one: the claim refuses it before any blob request.
  env.blob->script("put", {});
  env.server.clear_requests();
  EXPECT_EQ(env.transfer(id, bytes), err(kMessage));
  EXPECT_EQ(env.log(), (std::vector<std::string>{kMe, kList}));
  EXPECT_EQ(env.phase(id), UploadPhase::transfer_failed);

  // A successful one is claimed once too.
  const std::string other = env.reserve_file(bytes);
  EXPECT_EQ(env.transfer(other, bytes), transferred(other));
  EXPECT_EQ(env.transfer(other, bytes), err(kMessage));
  EXPECT_EQ(env.phase(other), UploadPhase::transferred);
}

TEST(BoardTransfer, SessionChangeBetweenPartsStopsTheTransfer) {
  TransferEnv env;
  env.sign_in();
  const auto bytes = file_of(8'388'609);
  const std::string id = env.reserve_file(bytes);
  env.server.clear_requests();
  // The first part is stored, and meanwhile the user signs in again.
  env.blob->script("upload", [&](devsite::Exchange& ex) {
    env.change_session(env.site.issue_session(env.site.now_ms()));
    ex.respond_json(200, R"({"etag":"\"e1\"","partNumber":1})");
  });
  EXPECT_EQ(env.transfer(id, bytes), err(kMessage));
  // The next part check sees another session: no second part, no completion.
  EXPECT_EQ(env.log(), (std::vector<std::string>{kMe, kList, kMpu + " create", kMe, kList,
                                                 kMpu + " upload #1", kMe}));
  // The change forgot the record; no phase is set on anything.
  EXPECT_EQ(env.phase(id), std::nullopt);
}

TEST(BoardTransfer, BoardArchivedBetweenPartsFailsTheTransfer) {
  TransferEnv env;
  env.sign_in();
  const auto bytes = file_of(8'388'609);
  const std::string id = env.reserve_file(bytes);
  env.server.clear_requests();
  env.blob->script("upload", [&](devsite::Exchange& ex) {
    env.boards->edit_board(
        "board_roadmap", [](devsite::DemoBoard& b) { b.archived_at = "2027-01-15T08:01:00.000Z"; });
    ex.respond_json(200, R"({"etag":"\"e1\""})");
  });
  EXPECT_EQ(env.transfer(id, bytes), err(kMessage));
  EXPECT_EQ(env.log(), (std::vector<std::string>{kMe, kList, kMpu + " create", kMe, kList,
                                                 kMpu + " upload #1", kMe, kList}));
  EXPECT_EQ(env.phase(id), UploadPhase::transfer_failed);
}

TEST(BoardTransfer, SessionChangeAfterTheLastAnswerIsRefused) {
  TransferEnv env;
  env.sign_in();
  const auto bytes = file_of(100);
  const std::string id = env.reserve_file(bytes);
  const std::string pathname = env.pathname();
  env.blob->script("put", [&](devsite::Exchange& ex) {
    env.change_session(env.site.issue_session(env.site.now_ms()));
    ex.respond_json(200, util::dump_json(util::Json{{"pathname", pathname}}));
  });
  EXPECT_EQ(env.transfer(id, bytes), refusal(403, "forbidden"));
  EXPECT_EQ(env.phase(id), std::nullopt);
}

TEST(BoardTransfer, RefusedBeforeAnyRequest) {
  TransferEnv env;
  env.sign_in();
  const auto bytes = file_of(100);
  const std::string id = env.reserve_file(bytes);
  env.server.clear_requests();
  const std::string sum = TransferEnv::checksum(bytes);

  std::string upper = sum;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(env.transfer(id, bytes, upper), err(kMessage));
  EXPECT_EQ(env.transfer(id, bytes, sum.substr(1)), err(kMessage));
  EXPECT_EQ(env.call("api_transfer_board_attachment",
                     R"({"apiOrigin":"https://localhost/","uploadId":")" + id +
                         R"(","userId":"user_demo","tenantId":"tenant_demo","checksumSha256":")" +
                         sum + R"(","bytes":[1]})"),
            err("This app can connect only to its configured LanternHook website"));
  // Another user's or workspace's name for the upload.
  std::string payload = env.ids(id) + R"(,"checksumSha256":")" + sum + R"(","bytes":[1]})";
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  EXPECT_EQ(env.call("api_transfer_board_attachment", replace(payload, "user_demo", "user_x")),
            err(kMessage));
  // One byte past the greatest file.
  EXPECT_EQ(env.transfer(id, file_of(26'214'401)), err(kMessage));
  EXPECT_TRUE(env.server.requests().empty());
  // A file of another content with the reserved size and checksum.
  auto changed = bytes;
  changed[0] ^= 1;
  EXPECT_EQ(env.transfer(id, changed, sum), err("The selected file changed after reservation"));
  EXPECT_EQ(env.log(), (std::vector<std::string>{kMe, kList}));
  EXPECT_EQ(env.phase(id), UploadPhase::reserved);
  // After all that it still transfers.
  EXPECT_EQ(env.transfer(id, bytes), transferred(id));
}

TEST(BoardTransfer, ASwitchedWorkspaceForgetsTheReservation) {
  TransferEnv env;
  env.sign_in();
  const auto bytes = file_of(100);
  const std::string id = env.reserve_file(bytes);
  env.call("api_switch_tenant", R"({"apiOrigin":"https://localhost","tenantId":"tenant_demo"})");
  ASSERT_EQ(env.phase(id), std::nullopt);
  env.server.clear_requests();
  EXPECT_EQ(env.transfer(id, bytes), err(kMessage));
  EXPECT_TRUE(env.server.requests().empty());
}

TEST(BoardTransfer, TheDevelopmentBuildsOwnResolverRefusesTheLocalStandIn) {
  // Without the test's resolver, the blob host of the development build is the loopback site:
  // the address test refuses it and nothing is sent.
  TransferEnv env;
  env.sign_in();
  env.settings().transfer_network = {};
  const auto bytes = file_of(100);
  const std::string id = env.reserve_file(bytes);
  env.server.clear_requests();
  EXPECT_EQ(env.transfer(id, bytes), err(kMessage));
  EXPECT_EQ(env.log(), (std::vector<std::string>{kMe, kList}));
  EXPECT_EQ(env.phase(id), UploadPhase::transfer_failed);
}

}  // namespace
}  // namespace lh::board_upload::testing
