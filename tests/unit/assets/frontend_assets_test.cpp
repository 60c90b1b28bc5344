// The runtime table: lookup, decompression, damaged streams and the serving rules of the main
// webview (fallbacks, case sensitivity, media types, the policy header on pages only).
#include <gtest/gtest.h>

#include "context/frontend_assets.h"
#include "table_fixture.h"

namespace {

using lh::context::CspHashEntry;
using lh::context::CspHashKind;
using lh::context::serve_asset;
using lh::testing::bytes_of;
using lh::testing::TableFixture;
using lh::testing::text_of;

// Base policy handed to serve_asset. Serving adds hashes inside its script-src and style-src
// directives, and later tests search for those directives by their exact text.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: https:; "
    "font-src 'self' data:; media-src 'self' https:; connect-src 'self' ipc:; "
    "object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

// Expected source token for the fixture script: the generator's own quoted 'sha256-...' form
// computed over kScript.
std::string script_hash() {
  return lh::tools::csp_sha256(bytes_of(lh::testing::kScript));
}

// Checks both the slot order the layout chose for the four fixture paths and that get()
// decompresses every stored stream back to its input bytes.
TEST(FrontendAssets, EveryEntryRoundTripsInSlotOrder) {
  TableFixture table(lh::testing::four_files());
  auto assets = table.assets();
  const std::vector<std::string> by_slot = {"/assets/favicon-DZq99acr.svg",
                                            "/assets/index-D8Ldxkex.css", "/index.html",
                                            "/assets/index-SOOxo4-g.js"};
  ASSERT_EQ(assets.entries().size(), 4u);
  for (std::size_t slot = 0; slot < 4; ++slot) {
    EXPECT_EQ(assets.entries()[slot].path, by_slot[slot]);
  }
  for (const auto& file : lh::testing::four_files()) {
    auto plain = assets.get(file.path);
    ASSERT_TRUE(plain.has_value()) << file.path;
    EXPECT_EQ(*plain, file.plain) << file.path;
  }
}

// get() does no normalisation: changed case, a missing leading slash, a trailing space, a
// shortened extension, the bare root and the empty string all miss. Fallbacks and percent-decoding
// belong to serve_asset.
TEST(FrontendAssets, LookupIsExactAndCaseSensitive) {
  TableFixture table(lh::testing::four_files());
  auto assets = table.assets();
  for (std::string_view missing : {"/INDEX.html", "/Index.html", "index.html", "/index.html ",
                                   "/index.htm", "", "/", "/assets/index-sooxo4-g.js"}) {
    EXPECT_FALSE(assets.get(missing).has_value()) << missing;
  }
}

// The loop stops once the text reaches 300,000 bytes, so the script's stream decompresses over
// many chunks rather than one.
TEST(FrontendAssets, LargeFilesSpanManyChunks) {
  std::string big;
  for (int i = 0; big.size() < 300000; ++i)
    big += "line " + std::to_string(i * 7919 % 100003) + "\n";
  auto files = lh::testing::four_files();
  // Index 3 of four_files() is the script, so only that entry grows.
  files[3].plain = bytes_of(big);
  TableFixture table(std::move(files));
  auto plain = table.assets().get("/assets/index-SOOxo4-g.js");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(text_of(*plain), big);
}

TEST(FrontendAssets, DamagedStreamsReadAsAbsent) {
  using Entry = lh::tools::TableLayout::Entry;
  // Each damage edits only the script's stored stream after layout. Every case must make get()
  // return nothing for that file while the page stays readable. "second stream appended" means a
  // complete stream followed by more data is refused as well as a short one.
  const std::vector<std::pair<const char*, std::function<void(std::vector<std::uint8_t>&)>>>
      damages = {
          {"cut short", [](auto& s) { s.resize(s.size() / 2); }},
          {"last byte gone", [](auto& s) { s.pop_back(); }},
          {"empty", [](auto& s) { s.clear(); }},
          {"trailing bytes", [](auto& s) { s.push_back(0x00); }},
          {"second stream appended", [](auto& s) { s.insert(s.end(), s.begin(), s.end()); }},
          {"header garbage", [](auto& s) { s[0] = 0xff, s[1] = 0xff, s[2] = 0xff; }},
      };
  for (const auto& [name, damage] : damages) {
    // The callback runs on every entry, and matching the path confines the damage to one file.
    TableFixture table(lh::testing::four_files(), [&](Entry& e) {
      if (e.path == "/assets/index-SOOxo4-g.js") damage(e.stored);
    });
    auto assets = table.assets();
    EXPECT_FALSE(assets.get("/assets/index-SOOxo4-g.js").has_value()) << name;
    EXPECT_TRUE(assets.get("/index.html").has_value()) << name;
    // Serving treats the damaged file as absent and answers with the page.
    auto served = serve_asset(assets, "/assets/index-SOOxo4-g.js", kPolicy);
    ASSERT_TRUE(served.has_value()) << name;
    // The answer is the page even though the request named a path that exists in the table.
    EXPECT_EQ(served->path, "/index.html") << name;
  }
}

// Cuts the stream at every length from zero up to one byte short of whole. Each of these prefixes,
// the empty one included, must fail, while the full stream must still decode.
TEST(FrontendAssets, BrotliDecoderRejectsEveryTruncation) {
  auto stored = lh::tools::brotli_compress(bytes_of(std::string(5000, 'x') + "end"));
  ASSERT_TRUE(stored.has_value());
  for (std::size_t n = 0; n < stored->size(); ++n) {
    EXPECT_FALSE(lh::context::brotli_decompress({stored->data(), n}).has_value()) << n;
  }
  EXPECT_TRUE(lh::context::brotli_decompress(*stored).has_value());
}

// Every path asked for, including a stylesheet and a path absent from the table, gets the same
// single script hash, because the fixture pages add nothing of their own. 53 characters is the
// quoted form: 8 for "'sha256-", 44 base64 characters for 32 digest bytes, and 1 closing quote.
TEST(FrontendAssets, PageHashesAreTheGlobalListPlusThePagesOwn) {
  TableFixture table(lh::testing::four_files());
  auto assets = table.assets();
  for (std::string_view path : {"/index.html", "/assets/index-D8Ldxkex.css", "/nope.html"}) {
    auto hashes = assets.page_hashes(path);
    ASSERT_EQ(hashes.size(), 1u) << path;
    EXPECT_EQ(hashes[0].kind, CspHashKind::Script);
    EXPECT_EQ(hashes[0].source, script_hash());
    EXPECT_EQ(hashes[0].source.size(), 53u);
  }
}

// Hashes are appended after the existing sources of their own directive. With no hashes, the
// policy comes back unchanged. A directive missing from the policy is appended with the hash as
// its only source, script-src before style-src.
TEST(FrontendAssets, PolicyGetsHashesInTheirDirectives) {
  const std::string script = "'sha256-AAAA'";
  const std::string style = "'sha256-BBBB'";
  const std::vector<CspHashEntry> hashes = {{CspHashKind::Script, script},
                                            {CspHashKind::Style, style}};
  EXPECT_EQ(lh::context::policy_with_hashes(kPolicy, hashes),
            "default-src 'self'; script-src 'self' 'sha256-AAAA'; "
            "style-src 'self' 'sha256-BBBB'; img-src 'self' data: https:; "
            "font-src 'self' data:; media-src 'self' https:; connect-src 'self' ipc:; "
            "object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
  EXPECT_EQ(lh::context::policy_with_hashes(kPolicy, {}), kPolicy);
  EXPECT_EQ(lh::context::policy_with_hashes("default-src 'self'", hashes),
            "default-src 'self'; script-src 'sha256-AAAA'; style-src 'sha256-BBBB'");
}

// One row: the request as sent, the key of the file expected to answer, and its media type.
struct ServeCase {
  const char* request;
  const char* served;  // key form of the file that answers
  const char* mime;
};

// Adds a top-level page and a directory page so that extension-less and trailing-slash forms can
// be tested, for example "/about" answered by "/about.html" and "/docs" by "/docs/index.html".
TEST(FrontendAssets, ServingTable) {
  auto files = lh::testing::four_files();
  files.push_back({"/about.html", bytes_of("<p>about</p>")});
  files.push_back({"/docs/index.html", bytes_of("<p>docs</p>")});
  TableFixture table(std::move(files));
  auto assets = table.assets();

  // Percent escapes are decoded, whether for one letter or for the slashes themselves. Wrong case,
  // unknown routes, a bare directory, a double slash, malformed or odd escapes, an encoded NUL and
  // a dot-dot segment all fall back to the page.
  const ServeCase cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/assets/index-SOOxo4-g.js", "/assets/index-SOOxo4-g.js", "text/javascript"},
      {"/assets/index-SOOxo4-g.js/", "/assets/index-SOOxo4-g.js", "text/javascript"},
      {"/assets/index-D8Ldxkex.css", "/assets/index-D8Ldxkex.css", "text/css"},
      {"/assets/favicon-DZq99acr.svg", "/assets/favicon-DZq99acr.svg", "image/svg+xml"},
      {"/assets/%69ndex-SOOxo4-g.js", "/assets/index-SOOxo4-g.js", "text/javascript"},
      {"%2Fassets%2Findex-D8Ldxkex.css", "/assets/index-D8Ldxkex.css", "text/css"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      // Not in the table: the page answers.
      {"/ASSETS/index-SOOxo4-g.js", "/index.html", "text/html"},
      {"/Index.html", "/index.html", "text/html"},
      {"/settings/profile", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"//", "/index.html", "text/html"},
      {"/%zz", "/index.html", "text/html"},
      {"/%ff%fe", "/index.html", "text/html"},
      {"/index.html%00", "/index.html", "text/html"},
      {"/../index.html", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(assets, c.request, kPolicy);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
    // The body must equal what get() returns for the answering key, so fallback answers carry the
    // page's bytes.
    EXPECT_EQ(served->body, *assets.get(c.served)) << c.request;
    // The policy header goes with pages only.
    EXPECT_EQ(served->content_security_policy.has_value(), served->path.ends_with(".html"))
        << c.request;
  }
}

TEST(FrontendAssets, PageHeaderAllowsItsOwnOriginAndTheScriptHashOnly) {
  TableFixture table(lh::testing::four_files());
  // An unknown route falls back to the page and so gets the page header. script-src gains the
  // script hash, while style-src keeps 'self' alone because the fixture adds script hashes only.
  auto served = serve_asset(table.assets(), "/unknown/route", kPolicy);
  ASSERT_TRUE(served.has_value());
  ASSERT_TRUE(served->content_security_policy.has_value());
  const std::string& csp = *served->content_security_policy;
  EXPECT_NE(csp.find("; script-src 'self' " + script_hash() + "; "), std::string::npos) << csp;
  EXPECT_NE(csp.find("; style-src 'self'; "), std::string::npos) << csp;
  EXPECT_EQ(text_of(served->body), lh::testing::kPage);
}

TEST(FrontendAssets, NothingToServeWhenEvenThePageIsUnreadable) {
  // Cutting the page's stream to three bytes makes it unreadable, which removes the fallback. Both
  // the root and an unknown route then get nothing, while a file found directly is still served.
  TableFixture table(lh::testing::four_files(), [](lh::tools::TableLayout::Entry& e) {
    if (e.path == "/index.html") e.stored.resize(3);
  });
  auto assets = table.assets();
  EXPECT_FALSE(serve_asset(assets, "/", kPolicy).has_value());
  EXPECT_FALSE(serve_asset(assets, "/missing", kPolicy).has_value());
  // Other files are still served.
  auto css = serve_asset(assets, "/assets/index-D8Ldxkex.css", kPolicy);
  ASSERT_TRUE(css.has_value());
  EXPECT_EQ(text_of(css->body), lh::testing::kStyle);
}

// The media type follows the extension alone and is case-sensitive: ".JS" and a name with no
// extension both get the generic binary type.
TEST(FrontendAssets, MimeTypesFollowTheFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/a/b.css", "text/css"},
      {"/a/b.js", "text/javascript"},
      {"/a/b.svg", "image/svg+xml"},
      {"/a/b.json", "application/json"},
      {"/a/b.png", "image/png"},
      {"/a/b.woff2", "font/woff2"},
      {"/a/b", "application/octet-stream"},
      {"/a/b.JS", "application/octet-stream"},
  };
  for (const auto& [name, mime] : cases)
    EXPECT_EQ(lh::context::asset_mime_type(name), mime) << name;
}

}  // namespace
