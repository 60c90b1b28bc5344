/*
 * Tests the download helpers and how save_download puts them together. download_file_name reduces
 * a proposed path to a bare name of at most 128 bytes. take_download_slot allows 32 downloads in
 * any 600 seconds. is_site_window_label decides whether a window, its page and a download address
 * may start a download. save_download takes a rate slot, checks the Downloads folder and makes a
 * fresh folder named from an injected id source. The SaveDownload fixture gives each test its own
 * temporary root and a fixed start time, so results depend only on the offsets a test adds.
 */
#include "site_host/handle_downloads.h"
#include "site_host/rules/download_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../case_names.h"

namespace downloads_test {

using namespace lh::site_host;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Origin handed to the source check; only addresses on exactly this scheme and host count as
// same-origin in the rows below.
constexpr const char* kOrigin = "https://localhost";

// One table row: the name a download proposes and the name download_file_name must return for it.
struct NameCase {
  std::string proposed;
  std::string name;
};

class DownloadName : public ::testing::TestWithParam<NameCase> {};

TEST_P(DownloadName, Table) {
  EXPECT_EQ(download_file_name(GetParam().proposed), GetParam().name) << GetParam().proposed;
}

// Directory parts before either slash kind are dropped, and a trailing slash leaves the last
// folder name ("/tmp/dir/" gives "dir"). Reserved and control characters become underscores. Some
// multi-byte characters become a single underscore rather than one per byte. Surrounding dots and
// spaces are trimmed. A device name before the first dot, in any case and ignoring spaces before
// the dot, falls back to "download", as do empty, dot-only and invalid UTF-8 names. The stem must
// match whole: com0, console and a .con extension are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadName,
    ::testing::Values(NameCase{"/home/u/Downloads/report:2024?.csv", "report_2024_.csv"},
                      NameCase{"  ..notes.txt.. ", "notes.txt"}, NameCase{"...", "download"},
                      NameCase{"con.txt", "download"}, NameCase{"LPT1", "download"},
                      NameCase{"nul .txt", "download"}, NameCase{"Com3.log", "download"},
                      NameCase{"com\xc2\xb9.txt", "download"}, NameCase{"CONOUT$.x", "download"},
                      NameCase{"clock$", "download"}, NameCase{"com0.txt", "com0.txt"},
                      NameCase{"console.txt", "console.txt"}, NameCase{"a.con", "a.con"},
                      NameCase{"dir\\win\\file.pdf", "file.pdf"}, NameCase{"/tmp/dir/", "dir"},
                      NameCase{"/tmp/..", "download"}, NameCase{"", "download"},
                      NameCase{"a<b>c\"d|e*f\x01g\x7fh", "a_b_c_d_e_f_g_h"},
                      NameCase{"evil\xe2\x80\xaegpj.exe", "evil_gpj.exe"},
                      NameCase{"x\xe2\x81\xa6y\xe2\x81\xa9z", "x_y_z"},
                      NameCase{"caf\xc3\xa9\xc2\x85.txt", "caf\xc3\xa9_.txt"},
                      NameCase{"bad\xff.txt", "download"},
                      NameCase{"\xe3\x80\x80x\xe3\x80\x80", "x"}),
    [](const ::testing::TestParamInfo<NameCase>& info) {
      return lh::testing::case_name(info.index, info.param.proposed);
    });

// The limit counts bytes, not characters: 200 one-byte characters are cut to exactly 128.
TEST(DownloadName, CutAt128BytesOnACharacterBoundary) {
  EXPECT_EQ(download_file_name(std::string(200, 'a')), std::string(128, 'a'));
  // 43 three-byte characters are 129 bytes: the 43rd does not fit.
  std::string euro;
  for (int i = 0; i < 43; ++i) euro += "\xe2\x82\xac";
  // The result is 42 whole characters, 126 bytes, so two bytes of the budget stay unused rather
  // than splitting a character.
  EXPECT_EQ(download_file_name(euro), euro.substr(0, 126));
  // 127 bytes plus a two-byte character would be 129, so the whole two-byte character is dropped
  // and none of its bytes are kept.
  EXPECT_EQ(download_file_name(std::string(127, 'a') + "\xc3\xa9"), std::string(127, 'a'));
}

TEST(DownloadRate, ThirtyTwoWithinSixHundredSeconds) {
  DownloadTimes times;
  const auto t0 = Clock::time_point{} + 1000s;
  // Slots at t0 through t0+31s all succeed, filling the limit of 32.
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(take_download_slot(times, t0 + i * 1s)) << i;
  // At t0+599s the oldest entry, t0, is only 599 s old, so it still counts and the 33rd is
  // refused.
  EXPECT_FALSE(take_download_slot(times, t0 + 599s));
  // The refused attempt leaves no entry behind.
  EXPECT_EQ(times.size(), 32u);
  EXPECT_TRUE(take_download_slot(times, t0 + 600s));  // the oldest is now 600 s old
  // After the previous call the oldest entry is t0+1s, which is 599.999 s old here, so the window
  // is full again.
  EXPECT_FALSE(take_download_slot(times, t0 + 600s + 999ms));
  // Now t0+1s is exactly 600 s old and leaves the window, freeing one slot.
  EXPECT_TRUE(take_download_slot(times, t0 + 601s));
}

// Arguments are origin, window label, the label it is checked against, the page URL (absent when
// unknown) and the download URL. Every accepted row has two equal labels that are the site window
// or a numbered child, and a page on the origin. Its download is then a same-origin https URL
// without a fragment, a data: URL with something after the colon, or a same-origin blob with a
// non-empty id and no query.
TEST(DownloadSource, Table) {
  const std::string page = "https://localhost/reports";
  auto ok = [&](std::string_view label, std::string_view window,
                std::optional<std::string_view> page_url, std::string_view download) {
    return is_site_window_label(kOrigin, label, window, page_url, download);
  };
  EXPECT_TRUE(ok("site", "site", page, "https://localhost/export.csv"));
  EXPECT_TRUE(ok("site-child-4", "site-child-4", page, "https://localhost/export.csv"));
  EXPECT_TRUE(ok("site", "site", page, "data:,"));
  EXPECT_FALSE(ok("site", "site", page, "data:"));
  EXPECT_TRUE(ok("site", "site", page, "blob:https://localhost/5b1f"));
  EXPECT_FALSE(ok("site", "site", page, "blob:https://localhost/"));
  EXPECT_FALSE(ok("site", "site", page, "blob:https://localhost"));
  EXPECT_FALSE(ok("site", "site", page, "blob:https://localhost/5b1f?x"));
  EXPECT_FALSE(ok("site", "site", page, "blob:https://evil.example/5b1f"));
  EXPECT_FALSE(ok("site", "site", page, "https://localhost/export.csv#x"));
  EXPECT_FALSE(ok("site", "site", page, "https://evil.example/export.csv"));
  EXPECT_FALSE(
      ok("site", "site", std::string_view("https://evil.example/"), "https://localhost/a"));
  EXPECT_FALSE(ok("site", "site", std::nullopt, "https://localhost/a"));
  EXPECT_FALSE(ok("site", "main", page, "https://localhost/a"));
  EXPECT_FALSE(ok("main", "main", page, "https://localhost/a"));
  EXPECT_FALSE(ok("site", "site", page, "ftp://localhost/a"));
}

// Each test gets its own root in the temp directory, named from the process id and the test name,
// so tests and concurrent runs do not share folders. The root is removed first in case an earlier
// run left it behind.
class SaveDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lh-downloads-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "Downloads");
    // canonical resolves any link in the temp path, so expected paths match what save_download
    // returns once it resolves its own input.
    downloads_ = fs::canonical(root_ / "Downloads");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Yields the given ids in order and wraps around. The list and the position are held through
  // shared_ptr, so copies of the callable advance one shared counter. The list must not be empty,
  // since the index is taken modulo its size.
  UuidSource sequence(std::vector<std::string> ids) {
    auto shared = std::make_shared<std::vector<std::string>>(std::move(ids));
    auto next = std::make_shared<std::size_t>(0);
    return [shared, next] { return (*shared)[(*next)++ % shared->size()]; };
  }

  fs::path root_;
  fs::path downloads_;
  // Rate record shared by every save_download call in a test; poison() marks it for the
  // poisoned-record test.
  lh::framework::Poisonable<DownloadTimes> times_;
  // A fixed start time, so rate results depend only on the offsets a test adds.
  Clock::time_point now_ = Clock::time_point{} + 5000s;
};

constexpr const char* kId1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kId2 = "22222222-2222-4222-8222-222222222222";

// Two calls with the same proposed name take consecutive ids, so each file gets its own folder:
// the fixed prefix plus the id, directly under Downloads.
TEST_F(SaveDownload, EachFileGetsAFolderOfItsOwn) {
  const auto uuid = sequence({kId1, kId2});
  const auto a = save_download(times_, now_, downloads_, "/tmp/x/report.csv", uuid);
  const auto b = save_download(times_, now_, downloads_, "/tmp/x/report.csv", uuid);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, downloads_ / (std::string("LanternHook Dev-") + kId1) / "report.csv");
  EXPECT_EQ(*b, downloads_ / (std::string("LanternHook Dev-") + kId2) / "report.csv");
  EXPECT_TRUE(fs::is_directory(a->parent_path()));
  EXPECT_FALSE(fs::exists(*a));  // only the folder is made; the webview writes the file
}

// The kId1 folder already exists, so the first three attempts (all kId1) collide and the fourth,
// kId2, is used.
TEST_F(SaveDownload, ExistingFolderNamesAreSkippedFourTimesAtMost) {
  fs::create_directory(downloads_ / (std::string("LanternHook Dev-") + kId1));
  const auto ok =
      save_download(times_, now_, downloads_, "a.txt", sequence({kId1, kId1, kId1, kId2}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->parent_path().filename(), std::string("LanternHook Dev-") + kId2);
  // With kId1 as the only id, all four attempts collide and the call fails.
  const auto refused = save_download(times_, now_, downloads_, "a.txt", sequence({kId1}));
  EXPECT_EQ(refused.error(), kNoUniqueDownloadFolder);
}

// A symlink under the candidate name counts as taken. The next id is used, the new folder sits
// directly in Downloads, and nothing is created in the link's target.
TEST_F(SaveDownload, AFolderNameTakenByALinkIsNotFollowed) {
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere",
                               downloads_ / (std::string("LanternHook Dev-") + kId1));
  const auto ok = save_download(times_, now_, downloads_, "a.txt", sequence({kId1, kId2}));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->parent_path().parent_path(), downloads_);
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(SaveDownload, FolderRules) {
  EXPECT_EQ(save_download(times_, now_, "relative/Downloads", "a", sequence({kId1})).error(),
            kDownloadsNotAbsolute);
  std::ofstream(root_ / "file") << "x";
  EXPECT_EQ(save_download(times_, now_, root_ / "file", "a", sequence({kId1})).error(),
            kDownloadsNotDirectory);
  // A missing folder gives some non-empty error, not one of the fixed error constants.
  const auto missing = save_download(times_, now_, root_ / "missing", "a", sequence({kId1}));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  // A Downloads folder reached through a link resolves to its target.
  fs::create_directory_symlink(downloads_, root_ / "link");
  const auto via_link = save_download(times_, now_, root_ / "link", "a", sequence({kId2}));
  ASSERT_TRUE(via_link) << via_link.error();
  // The link resolves, so the new folder's parent is the real Downloads folder, not the link path.
  EXPECT_EQ(via_link->parent_path().parent_path(), downloads_);
  // An id that is not a plain lower-case UUID is never used as a folder name.
  EXPECT_EQ(save_download(times_, now_, downloads_, "a",
                          sequence({"../../../../tmp/x-0000-0000-00000000000"}))
                .error(),
            kNoUniqueDownloadFolder);
}

// A slot is taken before the folder checks, so 32 calls that fail on a relative path still fill
// the window at now_.
TEST_F(SaveDownload, RateCountsEvenWhenALaterStepFails) {
  for (int i = 0; i < 32; ++i)
    EXPECT_FALSE(
        save_download(times_, now_, "relative", "a", sequence({kId1})));  // each takes a slot
  // 599 s later all 32 entries still count, even with a valid folder.
  EXPECT_EQ(save_download(times_, now_ + 599s, downloads_, "a", sequence({kId1})).error(),
            kTooManyDownloads);
  // At 600 s the entries from now_ leave the window and the call goes through.
  EXPECT_TRUE(save_download(times_, now_ + 600s, downloads_, "a", sequence({kId1})));
}

// A poisoned record does not stop the download: the call still succeeds.
TEST_F(SaveDownload, PoisonedTimesAreUsedAllTheSame) {
  times_.poison();
  EXPECT_TRUE(save_download(times_, now_, downloads_, "a", sequence({kId1})));
}

}  // namespace downloads_test
