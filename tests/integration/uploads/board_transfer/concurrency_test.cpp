// Board upload commands racing each other and the page's other calls: the program's own wiring on
// its worker threads, devsite's threads answering (and changing the session) meanwhile.
#include <gtest/gtest.h>

#include <atomic>

#include "transfer_env.h"

namespace lh::board_upload::testing {
namespace {

using shell::testing::err;

TEST(BoardUploadRaces, TwoTransfersOfOneUploadClaimItOnce) {
  TransferEnv env;
  env.sign_in();
  const auto bytes = file_of(1000);
  const std::string id = env.reserve_file(bytes);
  const std::string pathname = env.pathname();
  std::atomic<int> puts = 0;
  devsite::Latch go_on;
  env.blob->script("put", [&](devsite::Exchange& ex) {
    ++puts;
    ex.wait(go_on);
    ex.respond_json(200, util::dump_json(util::Json{{"pathname", pathname}}));
  });
  auto& backend = *env.program->backend;
  const std::string payload = env.transfer_payload(id, bytes);
  const auto first = backend.invoke("main", "api_transfer_board_attachment", payload);
  ASSERT_TRUE(backend.run_until([&] { return puts.load() == 1; }));
  // The second finds the record claimed.
  const auto second = backend.invoke("main", "api_transfer_board_attachment", payload);
  EXPECT_EQ(env.program->await(second).json, err(kMessage));
  go_on.release();
  EXPECT_EQ(env.program->await(first).json, transferred(id));
  EXPECT_EQ(puts.load(), 1);
  EXPECT_EQ(env.phase(id), UploadPhase::transferred);
}

TEST(BoardUploadRaces, ForgettingDuringAConfirmation) {
  for (bool accepted : {true, false}) {
    TransferEnv env;
    env.sign_in();
    const std::string id = transferred_upload(env);
    std::atomic<bool> arrived = false;
    devsite::Latch go_on;
    env.attachments->set_script([&](devsite::Exchange& ex) {
      arrived = true;
      ex.wait(go_on);
      if (accepted) return false;
      ex.respond_json(503, R"({"ok":false})");
      return true;
    });
    auto& backend = *env.program->backend;
    const auto call = backend.invoke("main", "api_confirm_board_attachment", env.ids(id) + "}");
    ASSERT_TRUE(backend.run_until([&] { return arrived.load(); }));
    // The page forgets the upload on the main thread while the POST is under way.
    EXPECT_EQ(env.forget(id),
              R"({"status":200,"body":{"data":{"forgotten":true},"ok":true},"retryAfter":null})");
    go_on.release();
    // An accepted answer has no record to go to; a refusal is still the site's refusal.
    EXPECT_EQ(env.program->await(call).json,
              accepted ? err(kMessage) : refusal(503, "board_upload_unavailable"));
    EXPECT_EQ(env.phase(id), std::nullopt);
  }
}

TEST(BoardUploadRaces, ForgettingDuringATransferLeavesNoPhase) {
  TransferEnv env;
  env.sign_in();
  const auto bytes = file_of(1000);
  const std::string id = env.reserve_file(bytes);
  const std::string pathname = env.pathname();
  std::atomic<bool> arrived = false;
  devsite::Latch go_on;
  env.blob->script("put", [&](devsite::Exchange& ex) {
    arrived = true;
    ex.wait(go_on);
    ex.respond_json(200, util::dump_json(util::Json{{"pathname", pathname}}));
  });
  auto& backend = *env.program->backend;
  const std::string payload = env.transfer_payload(id, bytes);
  const auto call = backend.invoke("main", "api_transfer_board_attachment", payload);
  ASSERT_TRUE(backend.run_until([&] { return arrived.load(); }));
  EXPECT_NE(env.forget(id).find(R"("forgotten":true)"), std::string::npos);
  go_on.release();
  EXPECT_EQ(env.program->await(call).json, err(kMessage));
  EXPECT_EQ(env.phase(id), std::nullopt);
}

}  // namespace
}  // namespace lh::board_upload::testing
