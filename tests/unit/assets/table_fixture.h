/*
 * Builds a front-end table in memory with the generator's own layout code and reads it through the
 * runtime FrontendAssets reader, so serving can be tested against known inputs. The constructor
 * runs build_layout and lets a test alter stored streams. It then copies entries, script hashes
 * and pages into member vectors that the FrontendTableData view refers to. Helpers turn text into
 * bytes and back, and supply a four-file front end: icon, stylesheet, page and script.
 */
#pragma once
// A front-end table built in memory by the generator's own layout code, for serving tests.
#include <functional>
#include <string>
#include <vector>

#include "asset_gen.h"
#include "context/frontend_assets.h"

namespace lh::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}
inline std::string text_of(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

// Not copyable, because data_ points into layout_ and the member vectors; a copy would still point
// into the original's storage.
class TableFixture {
 public:
  // `damage` may change the stored stream of any entry after layout.
  explicit TableFixture(std::vector<tools::InputFile> files,
                        const std::function<void(tools::TableLayout::Entry&)>& damage = {}) {
    auto layout = tools::build_layout(std::move(files));
    // A refused layout (inline code, or no page) becomes an exception, so no test can run on a
    // half-built table.
    if (!layout) throw std::runtime_error(layout.error());
    layout_ = std::move(*layout);
    // Damage runs after layout, so slots and hashes reflect the original files while the stored
    // bytes differ.
    if (damage) {
      for (auto& e : layout_.entries) damage(e);
    }
    for (const auto& e : layout_.entries) entries_.push_back({e.path, e.stored});
    for (const auto& h : layout_.script_hashes) {
      hashes_.push_back({context::CspHashKind::Script, h});
    }
    // Each page is given an empty second field, so page_hashes sees only the global script list.
    for (const auto& p : layout_.pages) pages_.push_back({p, {}});
    // data_ is set last, once the vectors have stopped growing; a later push_back could move their
    // storage out from under it.
    data_ = {layout_.hash_key, {&layout_.disp, 1},      entries_,
             hashes_,          {&layout_.page_disp, 1}, pages_};
  }
  TableFixture(const TableFixture&) = delete;
  TableFixture& operator=(const TableFixture&) = delete;

  // Each call makes a fresh reader over the same data, which must not outlive the fixture.
  context::FrontendAssets assets() const { return context::FrontendAssets(data_); }
  const tools::TableLayout& layout() const { return layout_; }

 private:
  tools::TableLayout layout_;
  std::vector<context::AssetEntry> entries_;
  std::vector<context::CspHashEntry> hashes_;
  std::vector<context::PageHashEntry> pages_;
  context::FrontendTableData data_;
};

inline const char* kPage =
    "<!doctype html><html><head><script type=\"module\" src=\"/assets/index-SOOxo4-g.js\">"
    "</script><link rel=\"stylesheet\" href=\"/assets/index-D8Ldxkex.css\"></head>"
    "<body><p>page</p></body></html>";
inline const char* kScript = "console.log('script');\n";
inline const char* kStyle = "body { margin: 0; }\n";
inline const char* kIcon = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

// Order matters to the tests: icon at 0, stylesheet at 1, page at 2, script at 3.
inline std::vector<tools::InputFile> four_files() {
  return {{"/assets/favicon-DZq99acr.svg", bytes_of(kIcon)},
          {"/assets/index-D8Ldxkex.css", bytes_of(kStyle)},
          {"/index.html", bytes_of(kPage)},
          {"/assets/index-SOOxo4-g.js", bytes_of(kScript)}};
}

}  // namespace lh::testing
