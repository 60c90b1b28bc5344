#pragma once
// Build-time pieces of the embedded front-end table: page checks, compression, hashes, layout.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/frontend_assets.h"

namespace lh::tools {

inline constexpr std::uint64_t kHashKey = 0xe207de9eb6020399ULL;

struct InlineCode {
  std::size_t line;  // 1-based
  std::string what;
};

// Inline script or style elements, style attributes and on* handlers of an HTML page: the page
// runs under a policy that only allows files of its own origin and hashed scripts.
std::vector<InlineCode> find_inline_code(std::string_view html);

// "'sha256-<base64>'" of `bytes`.
std::string csp_sha256(std::span<const std::uint8_t> bytes);

// One Brotli stream, quality 11, 22-bit window.
std::optional<std::vector<std::uint8_t>> brotli_compress(std::span<const std::uint8_t> plain);

// A displacement pair under `hash_key` that puts every key in its own slot, (0, 0) first.
std::optional<context::Displacement> find_displacement(std::span<const std::string> keys,
                                                       std::uint64_t hash_key);

struct HashChoice {
  std::uint64_t hash_key;
  context::Displacement disp;       // of the path table
  context::Displacement page_disp;  // of the page hash table
};

// kHashKey when it separates both key sets, else the first of a fixed sequence of keys that does.
std::optional<HashChoice> choose_hash(std::span<const std::string> paths,
                                      std::span<const std::string> pages);

struct InputFile {
  std::string path;  // key form
  std::vector<std::uint8_t> plain;
};

// Every regular file under `dist`, keyed "/" + its relative path, sorted by key.
std::expected<std::vector<InputFile>, std::string> read_dist(const std::filesystem::path& dist);

struct TableLayout {
  struct Entry {
    std::string path;
    std::vector<std::uint8_t> stored;
    std::size_t plain_size;
  };
  std::uint64_t hash_key = kHashKey;
  context::Displacement disp{0, 0};
  std::vector<Entry> entries;  // by slot
  std::vector<std::string> script_hashes;
  context::Displacement page_disp{0, 0};
  std::vector<std::string> pages;  // by slot
};

// Checks, compresses, hashes and lays out `files`; the error names the offending file.
std::expected<TableLayout, std::string> build_layout(std::vector<InputFile> files);

// C++ source that defines lh::context::embedded_frontend_table() for `layout`.
std::string render_table(const TableLayout& layout);

}  // namespace lh::tools
