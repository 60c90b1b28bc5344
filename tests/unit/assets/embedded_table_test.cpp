// The table the build generated from the front-end folder it was given.
#include <gtest/gtest.h>

#include "asset_gen.h"
#include "context/frontend_assets.h"

namespace {

// Compares the table compiled into the binary with a fresh read of the folder named by
// LH_UI_DIST_DIR. The two sizes must match, and each file read from disk must be found by its path
// and decompress to exactly the same bytes.
TEST(EmbeddedFrontend, HoldsEveryFileOfTheFolderByteForByte) {
  auto files = lh::tools::read_dist(LH_UI_DIST_DIR);
  ASSERT_TRUE(files.has_value()) << files.error();
  lh::context::FrontendAssets assets(lh::context::embedded_frontend_table());
  EXPECT_EQ(assets.entries().size(), files->size());
  for (const auto& f : *files) {
    auto plain = assets.get(f.path);
    ASSERT_TRUE(plain.has_value()) << f.path;
    EXPECT_EQ(*plain, f.plain) << f.path;
  }
}

// The slot order comes from the perfect-hash layout over these four paths. If the front-end build
// renames a file, this list changes with it, as does the slot check in siphash_test.cpp.
TEST(EmbeddedFrontend, TheFourFilesAreInTheirSlots) {
  const char* by_slot[] = {"/assets/favicon-DZq99acr.svg", "/assets/index-D8Ldxkex.css",
                           "/index.html", "/assets/index-SOOxo4-g.js"};
  lh::context::FrontendAssets assets(lh::context::embedded_frontend_table());
  ASSERT_EQ(assets.entries().size(), 4u);
  for (std::size_t slot = 0; slot < 4; ++slot)
    EXPECT_EQ(assets.entries()[slot].path, by_slot[slot]);
}

// The expected hash is computed from the script file on disk, not from the table. A request for
// "/" must then answer with the page, with that hash placed after 'self' in script-src and
// style-src left untouched.
TEST(EmbeddedFrontend, ThePageIsServedWithTheScriptHash) {
  auto files = lh::tools::read_dist(LH_UI_DIST_DIR);
  ASSERT_TRUE(files.has_value());
  std::string script_hash;
  for (const auto& f : *files) {
    if (f.path == "/assets/index-SOOxo4-g.js") script_hash = lh::tools::csp_sha256(f.plain);
  }
  // An empty hash means the script path was not among the files read, which would make the policy
  // comparison below meaningless.
  ASSERT_FALSE(script_hash.empty());
  lh::context::FrontendAssets assets(lh::context::embedded_frontend_table());
  auto served = lh::context::serve_asset(assets, "/", "script-src 'self'; style-src 'self'");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->path, "/index.html");
  EXPECT_EQ(served->content_security_policy,
            "script-src 'self' " + script_hash + "; style-src 'self'");
}

}  // namespace
