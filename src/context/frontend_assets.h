#pragma once
// The front end compiled into the program: a constant perfect-hash table of Brotli streams, the
// content-security-policy hashes of its scripts, and the rules for serving it to the main webview.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lh::context {

// The custom scheme and origin the main webview loads the front end from ("'self'" of its policy).
inline constexpr std::string_view kAssetScheme = "lanternhook";
inline constexpr std::string_view kAssetOrigin = "lanternhook://app.invalid";

// SipHash-1-3 with 128-bit output; returns the two output words in order (h1, h2).
std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::uint64_t k0, std::uint64_t k1,
                                                      std::span<const std::uint8_t> data);

using Displacement = std::pair<std::uint32_t, std::uint32_t>;

// Slot of `key` in a perfect-hash table of `entries` entries (entries and disps non-empty).
std::size_t phf_slot(std::string_view key, std::uint64_t hash_key,
                     std::span<const Displacement> disps, std::size_t entries);

enum class CspHashKind { Script, Style };

struct CspHashEntry {
  CspHashKind kind;
  std::string_view source;  // "'sha256-<base64>'"
};

struct AssetEntry {
  std::string_view path;                 // key form: "/assets/x.js"
  std::span<const std::uint8_t> stored;  // one complete Brotli stream
};

struct PageHashEntry {
  std::string_view path;
  std::span<const CspHashEntry> hashes;
};

// Raw table data; the build writes one instance of it (see embedded_frontend_table()).
struct FrontendTableData {
  std::uint64_t hash_key = 0;
  std::span<const Displacement> disps;
  std::span<const AssetEntry> entries;  // by slot
  std::span<const CspHashEntry> global_hashes;
  std::span<const Displacement> page_disps;
  std::span<const PageHashEntry> pages;  // by slot
};

// The table generated from the built front end. Defined in the library lh_frontend_assets.
const FrontendTableData& embedded_frontend_table();

// Read-only view of a table. Immutable and shared by every thread; get() allocates per call.
class FrontendAssets {
 public:
  explicit FrontendAssets(const FrontendTableData& data) : data_(&data) {}

  // Plain bytes of `path`, freshly decompressed; nothing if absent or its stream is damaged.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // Whether `path` is a key of the table (no decompression).
  bool contains(std::string_view path) const { return find(path) != nullptr; }
  // The entries in slot order.
  std::span<const AssetEntry> entries() const { return data_->entries; }
  // The global hashes, then those of the page `path` if it has an entry.
  std::vector<CspHashEntry> page_hashes(std::string_view path) const;

 private:
  const AssetEntry* find(std::string_view path) const;
  const FrontendTableData* data_;
};

// Decompresses one whole Brotli stream in 4096-byte steps; nothing if it is damaged or truncated.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored);

// Media type by file name; "application/octet-stream" for names we do not know.
std::string_view asset_mime_type(std::string_view name);

// `policy` ("directive sources; directive sources") with each script hash appended to script-src
// and each style hash to style-src; a missing directive is added at the end.
std::string policy_with_hashes(std::string_view policy, std::span<const CspHashEntry> hashes);

struct ServedAsset {
  std::string path;  // key form of the file served
  std::string mime_type;
  std::vector<std::uint8_t> body;
  std::optional<std::string> content_security_policy;  // only for pages (".html")
};

// Answers a request of the main webview for URI path `request_path` (no query or fragment).
// Paths not in the table fall back to the page; nothing only if even "/index.html" is absent.
std::optional<ServedAsset> serve_asset(const FrontendAssets& assets, std::string_view request_path,
                                       std::string_view policy);

}  // namespace lh::context
