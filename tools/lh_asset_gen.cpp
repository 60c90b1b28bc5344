// lh_asset_gen <front-end folder> <output .cpp>: writes the embedded front-end table.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "asset_gen.h"

// Exits with 2 on a wrong argument count, 1 when reading, layout or writing fails, else 0.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lh_asset_gen <front-end folder> <output .cpp>\n");
    return 2;
  }
  auto files = lh::tools::read_dist(argv[1]);
  if (!files) {
    std::fprintf(stderr, "lh_asset_gen: %s\n", files.error().c_str());
    return 1;
  }
  // The read files are moved in, since build_layout takes its vector by value.
  auto layout = lh::tools::build_layout(std::move(*files));
  if (!layout) {
    std::fprintf(stderr, "lh_asset_gen: %s\n", layout.error().c_str());
    return 1;
  }
  const std::string source = lh::tools::render_table(*layout);

  // Leave an unchanged table alone so nothing downstream rebuilds.
  std::ifstream old(argv[2], std::ios::binary);
  // A missing output file leaves `previous` empty, so any nonempty source differs from it and gets
  // written.
  std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (previous != source) {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << source;
    // The stream is checked after the write, so a failed open or a failed write ends with status
    // 1.
    if (!out.good()) {
      std::fprintf(stderr, "lh_asset_gen: cannot write %s\n", argv[2]);
      return 1;
    }
  }
  // Entry by entry, the table's stored byte counts are summed against their plain sizes.
  std::size_t stored = 0, plain = 0;
  for (const auto& e : layout->entries) {
    std::printf("lh_asset_gen: %s %zu -> %zu bytes\n", e.path.c_str(), e.plain_size,
                e.stored.size());
    stored += e.stored.size();
    plain += e.plain_size;
  }
  std::printf("lh_asset_gen: %zu files, %zu stored bytes for %zu plain bytes\n",
              layout->entries.size(), stored, plain);
  return 0;
}
