// The build-time generator: refusal of inline code, hashes, layout of the table.
#include <gtest/gtest.h>

#include "asset_gen.h"
#include "table_fixture.h"

namespace {

using lh::testing::bytes_of;

// Each row gives the expected number of findings and the 1-based line of the first one. Refused:
// script and style elements of any type or case (including inside svg), style attributes with or
// without a value, and on-handler attributes. Allowed: files referenced by path, comments, escaped
// text, title and textarea contents, attribute values that only mention code, data-onclick, and a
// bare "on".
TEST(AssetGenerator, FindsInlineCodeInPages) {
  struct Case {
    const char* html;
    std::size_t hits;
    std::size_t first_line;
  };
  const Case cases[] = {
      {"<script>alert(1)</script>", 1, 1},
      {"<p>\n<SCRIPT type=module>import './x.js'</SCRIPT>", 1, 2},
      {"<script type=\"application/ld+json\">{}</script>", 1, 1},
      {"<style>p{}</style>", 1, 1},
      {"<svg><style>circle{}</style></svg>", 1, 1},
      {"<p style=\"color:red\">x</p>", 1, 1},
      {"<p STYLE='a'>x</p>", 1, 1},
      {"<p style>x</p>", 1, 1},
      {"<img src=x onerror=\"go()\">", 1, 1},
      {"<body\n  onload='go()'>", 1, 2},
      {"<a href=# onClick=go()>x</a>", 1, 1},
      {"<div><button onclick=\"a()\" style=\"b\">x</button></div>", 2, 1},
      // Allowed: files by path, comments, text and attribute values that merely mention code.
      {"<script type=\"module\" crossorigin src=\"/assets/index-SOOxo4-g.js\"></script>", 0, 0},
      {"<link rel=\"stylesheet\" href=\"/assets/index-D8Ldxkex.css\">", 0, 0},
      {"<!-- <script>old()</script> <p style=x> -->", 0, 0},
      {"<p>use <code>&lt;script&gt;</code> and style=\"x\" onload=y</p>", 0, 0},
      {"<title><style> is refused</title>", 0, 0},
      {"<textarea><script>x</script></textarea>", 0, 0},
      {"<a title=\"style=x onclick=y\" data-onclick=z>x</a>", 0, 0},
      {"<p on>x</p>", 0, 0},
      {"<!doctype html><html lang=en>", 0, 0},
  };
  for (const auto& c : cases) {
    auto hits = lh::tools::find_inline_code(c.html);
    EXPECT_EQ(hits.size(), c.hits) << c.html;
    // first_line is 0 on rows with no hits and is never compared there.
    if (!hits.empty() && c.hits > 0) {
      EXPECT_EQ(hits[0].line, c.first_line) << c.html;
    }
  }
}

// The result is the policy source token: the digest in standard base64 with "=" padding, wrapped
// as 'sha256-...'. The empty input is hashed like any other.
TEST(AssetGenerator, CspHashIsSha256InBase64WithPadding) {
  // SHA-256("abc") is the FIPS 180-2 example digest ba7816bf...f20015ad.
  EXPECT_EQ(lh::tools::csp_sha256(bytes_of("abc")),
            "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(lh::tools::csp_sha256({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(AssetGenerator, RefusesPagesWithInlineCodeAndDistsWithoutThePage) {
  auto files = lh::testing::four_files();
  files[2].plain = bytes_of("<html>\n<body onload=\"start()\"></body></html>");
  auto refused = lh::tools::build_layout(files);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("/index.html"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("line 2"), std::string::npos) << refused.error();

  auto no_page = lh::testing::four_files();
  // Index 2 of four_files() is /index.html.
  no_page.erase(no_page.begin() + 2);
  EXPECT_FALSE(lh::tools::build_layout(no_page).has_value());
  EXPECT_FALSE(lh::tools::build_layout({}).has_value());
}

// Seven script names plus the page must all be found. page_hashes then returns seven entries: one
// per .js file and none from the page itself.
TEST(AssetGenerator, LaysOutOtherFileNamesWithoutCollisions) {
  // Content tags change with every front-end build; the layout must still be a perfect hash.
  std::vector<lh::tools::InputFile> files = {{"/index.html", bytes_of("<p>x</p>")}};
  for (int i = 0; i < 7; ++i) {
    files.push_back({"/assets/chunk-" + std::to_string(i * 31) + ".js", bytes_of("x")});
  }
  lh::testing::TableFixture table(files);
  auto assets = table.assets();
  for (const auto& f : files) EXPECT_EQ(assets.get(f.path), f.plain) << f.path;
  EXPECT_EQ(assets.page_hashes("/index.html").size(), 7u);
}

// For the four fixture paths, the generator keeps the default key and the zero displacement pair
// for both the file table and the page table. This agrees with the slots checked in
// siphash_test.cpp.
TEST(AssetGenerator, TheFourPathsKeepTheUsualKeyAndTheZeroPair) {
  lh::testing::TableFixture table(lh::testing::four_files());
  EXPECT_EQ(table.layout().hash_key, lh::tools::kHashKey);
  EXPECT_EQ(table.layout().disp, (lh::context::Displacement{0, 0}));
  EXPECT_EQ(table.layout().page_disp, (lh::context::Displacement{0, 0}));
}

}  // namespace
