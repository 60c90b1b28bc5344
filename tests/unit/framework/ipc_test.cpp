/*
 * Checks that a Responder answers through its Deliver callback exactly once. A second answer is
 * refused and counted, and one dropped unanswered sends a rejection. A moved-from responder can no
 * longer answer.
 */
#include "framework/ipc.h"

#include <gtest/gtest.h>

#include <vector>

using namespace lh::framework;

namespace {
// Records each delivered answer, as its ok flag and JSON text, in order.
struct Sink {
  std::vector<std::pair<bool, std::string>> answers;
  Responder::Deliver deliver() {
    return [this](bool ok, std::string json) { answers.emplace_back(ok, std::move(json)); };
  }
};
}  // namespace

TEST(Responder, AnswersExactlyOnceAndCountsASecondAnswer) {
  Sink sink;
  auto before = ResponderStats::double_answers();
  {
    Responder r(sink.deliver());
    EXPECT_TRUE(r.resolve("true"));
    // A late answer returns false and is never delivered.
    EXPECT_FALSE(r.reject_message("late"));
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(sink.answers.size(), 1u);
  EXPECT_EQ(sink.answers[0], std::make_pair(true, std::string("true")));
  EXPECT_EQ(ResponderStats::double_answers(), before + 1);
}

TEST(Responder, DroppedUnansweredRejectsTheCall) {
  Sink sink;
  auto before = ResponderStats::dropped_unanswered();
  { Responder r(sink.deliver()); }
  ASSERT_EQ(sink.answers.size(), 1u);
  EXPECT_FALSE(sink.answers[0].first);
  EXPECT_EQ(sink.answers[0].second, "\"The command ended without an answer.\"");
  EXPECT_EQ(ResponderStats::dropped_unanswered(), before + 1);
}

TEST(Responder, MovedResponderStillAnswersOnce) {
  Sink sink;
  Responder a(sink.deliver());
  Responder b = std::move(a);
  // The moved-from responder refuses to answer; the message's quotes are escaped in the JSON
  // string.
  EXPECT_FALSE(a.resolve("1"));
  EXPECT_TRUE(b.reject_message("he said \"no\""));
  ASSERT_EQ(sink.answers.size(), 1u);
  EXPECT_EQ(sink.answers[0].second, R"("he said \"no\"")");
}
