// How many files the program asks for, and how many page tasks run at once in what it gets.
#include "framework/open_files_budget.h"

#include <gtest/gtest.h>

#include "framework/runtime.h"

namespace lh::framework {
namespace {

constexpr std::size_t kBound = kMaxPageTasks;
// What the whole bound at the ceiling needs beside the program's own files.
constexpr std::uint64_t kNeeded =
    kFilesForTheProgram + kFilesPerPageTask * kPagesAtTheCeiling * kBound;

TEST(OpenFilesBudget, TheWholeCeilingNeedsMoreThanADesktopSessionsDefault) {
  EXPECT_EQ(files_needed(kBound), kNeeded);
  EXPECT_GT(kNeeded, 1024u);
}

TEST(OpenFilesBudget, TheSoftLimitRisesToWhatTheCeilingNeedsWithinTheHardLimit) {
  struct Case {
    const char* name;
    FileLimit given;
    std::uint64_t soft;      // to run with
    std::size_t page_bound;  // that fits in it
  } cases[] = {
      {"desktop default: 1024 of a high hard limit", {1024, 524288}, kNeeded, kBound},
      {"no hard limit", {1024, kNoFileLimit}, kNeeded, kBound},
      {"hard limit just what is needed", {1024, kNeeded}, kNeeded, kBound},
      {"already more than needed: kept", {65536, 65536}, 65536, kBound},
      {"no limit at all: kept", {kNoFileLimit, kNoFileLimit}, kNoFileLimit, kBound},
      // Where the hard limit is lower, fewer page tasks run at once, in what it allows.
      {"hard limit 1024",
       {1024, 1024},
       1024,
       (1024 - kFilesForTheProgram) / (kFilesPerPageTask * kPagesAtTheCeiling)},
      {"hard limit one file short", {1024, kNeeded - 1}, kNeeded - 1, kBound - 1},
      {"hard limit 4096, soft 256", {256, 4096}, kNeeded, kBound},
      {"barely more than the program's own", {300, 300}, 300, 5},
      {"less than the program's own: one at a time", {100, 100}, 100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t soft = soft_limit_to_run_with(c.given, kBound);
    EXPECT_EQ(soft, c.soft);
    EXPECT_LE(soft, c.given.hard);
    EXPECT_EQ(page_bound_within(soft, kBound), c.page_bound);
    // What the bound's ceiling needs fits in the limit, whenever anything can.
    if (c.page_bound > 1) {
      EXPECT_LE(files_needed(c.page_bound), soft);
    }
  }
}

TEST(OpenFilesBudget, ALowerBoundAskedForStaysAsAsked) {
  EXPECT_EQ(soft_limit_to_run_with({1024, 524288}, 3), 1024u);
  EXPECT_EQ(page_bound_within(1024, 3), 3u);
  EXPECT_EQ(page_bound_within(1024, 0), 1u);
}

}  // namespace
}  // namespace lh::framework
