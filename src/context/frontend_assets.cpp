/*
 * Reads the front end that the build embeds as constant tables and turns a request path into a
 * served file. A path is hashed with SipHash-1-3 and placed into a slot through a displacement
 * table, and the slot's stored key is compared to confirm the hit. The slot's Brotli stream is
 * then decompressed on each request. Pages also get a policy with the table's script and style
 * hashes appended. serve_asset drives the whole path: it normalises the request, tries candidate
 * keys in order and falls back to the index page.
 */
#include "context/frontend_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "util/unicode.h"

namespace lh::context {

namespace {

// Rotates left by b bits; the callers here pass only 13, 16, 17, 21 and 32.
constexpr std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
  std::uint64_t finish(std::uint8_t marker) {
    v2 ^= marker;
    round();  // three finalisation rounds
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Little-endian load of n bytes (0 to 8), with the rest of the word left zero; n = 3 over bytes 01
// 02 03 gives 0x030201.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

// Percent-decodes `in`; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Needs two hex characters after the '%': "a%20b" becomes "a b", while "%2" at the end and
    // "%zz" are copied unchanged.
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> siphash13_128(std::uint64_t k0, std::uint64_t k1,
                                                      std::span<const std::uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;  // 128-bit output mode
  const std::size_t n = data.size();
  // Whole 8-byte words are compressed first. The final word carries the leftover bytes in its low
  // end and the length's low byte in its top byte. For 11 bytes, one word is compressed from bytes
  // 0..7, and the last word holds bytes 8..10 with 11 in bits 56..63.
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(data.data() + i, 8));
  s.compress((std::uint64_t{n & 0xff} << 56) | load_le(data.data() + whole, n - whole));
  const std::uint64_t h1 = s.finish(0xee);
  // The second output word comes from three more rounds after flipping v1 with the other marker.
  s.v1 ^= 0xdd;
  s.round();
  s.round();
  s.round();
  return {h1, s.v0 ^ s.v1 ^ s.v2 ^ s.v3};
}

std::size_t phf_slot(std::string_view key, std::uint64_t hash_key,
                     std::span<const Displacement> disps, std::size_t entries) {
  auto [h1, h2] =
      siphash13_128(0, hash_key, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  // The top half of h1 picks the displacement pair, and the low halves of h1 and h2 are mixed with
  // it, all in 32-bit arithmetic. With pair (2, 5), f1 = 10, f2 = 3 and 7 entries: 5 + 10 × 2 + 3
  // = 28, which is slot 0. Slots are only right if the table was built with this same hash, keys
  // and mixing.
  const auto g = static_cast<std::uint32_t>(h1 >> 32);
  const auto f1 = static_cast<std::uint32_t>(h1);
  const auto f2 = static_cast<std::uint32_t>(h2);
  const auto [d1, d2] = disps[g % disps.size()];
  const std::uint32_t mixed = d2 + f1 * d1 + f2;  // modulo 2^32
  return mixed % entries;
}

const AssetEntry* FrontendAssets::find(std::string_view path) const {
  // Every string hashes to some slot, so the stored path must be compared. An empty table or
  // displacement list returns null before phf_slot, whose modulo would otherwise divide by zero.
  if (data_->entries.empty() || data_->disps.empty()) return nullptr;
  const auto& entry =
      data_->entries[phf_slot(path, data_->hash_key, data_->disps, data_->entries.size())];
  return entry.path == path ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> FrontendAssets::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->stored);
}

std::vector<CspHashEntry> FrontendAssets::page_hashes(std::string_view path) const {
  // Global hashes come first, then the page's own when its slot holds this exact path; a path with
  // no page entry gets the globals only.
  std::vector<CspHashEntry> out(data_->global_hashes.begin(), data_->global_hashes.end());
  if (!data_->pages.empty() && !data_->page_disps.empty()) {
    const auto& page =
        data_->pages[phf_slot(path, data_->hash_key, data_->page_disps, data_->pages.size())];
    if (page.path == path) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored) {
  constexpr std::size_t kChunk = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stored.size());
  std::uint8_t buffer[kChunk];
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // The outer loop offers at most 4096 input bytes at a time, and the inner loop drains the
    // decoder in 4096-byte output steps while it reports waiting output. offset advances only by
    // the bytes the decoder actually took.
    std::size_t in_chunk = std::min(kChunk, stored.size() - offset);
    const std::uint8_t* next_in = stored.data() + offset;
    std::size_t avail_in = in_chunk;
    do {
      std::uint8_t* next_out = buffer;
      std::size_t avail_out = kChunk;
      result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                             &next_out, nullptr);
      out.insert(out.end(), buffer, next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    offset += in_chunk - avail_in;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    // NEEDS_MORE_INPUT with nothing left: the stream is cut short.
    if (offset >= stored.size()) return std::nullopt;
  }
  // Bytes after the end of the stream mean the stored data is not one stream.
  if (offset != stored.size()) return std::nullopt;
  return out;
}

std::string_view asset_mime_type(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},         {".css", "text/css"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},   {".svg", "image/svg+xml"},
      {".json", "application/json"}, {".png", "image/png"},         {".ico", "image/x-icon"},
      {".webp", "image/webp"},       {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  for (const auto& [ext, type] : kTypes) {
    // Suffix match in table order, case-sensitive: "a.PNG" gets "application/octet-stream".
    if (ends_with(name, ext)) return type;
  }
  return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view policy, std::span<const CspHashEntry> hashes) {
  struct Directive {
    std::string name;
    std::string value;  // the whole directive text
  };
  std::vector<Directive> directives;
  std::size_t pos = 0;
  // Splits on ';' and trims spaces. The <= lets the text after the last ';' be read, and empty
  // pieces such as a trailing ";" are dropped. A directive's name is its text up to the first
  // space.
  while (pos <= policy.size()) {
    std::size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view text = policy.substr(pos, end - pos);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (!text.empty()) {
      directives.push_back({std::string(text.substr(0, text.find(' '))), std::string(text)});
    }
    pos = end + 1;
  }
  // Each hash goes to the first directive with the target name. For "default-src 'self';
  // script-src 'self'" and a script hash 'sha256-X', the result is "default-src 'self'; script-src
  // 'self' 'sha256-X'". A style hash would add "style-src 'sha256-Y'" at the end.
  for (const auto& hash : hashes) {
    const std::string_view target = hash.kind == CspHashKind::Script ? "script-src" : "style-src";
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == target; });
    if (it == directives.end()) {
      directives.push_back({std::string(target), std::string(target)});
      it = directives.end() - 1;
    }
    it->value += ' ';
    it->value += hash.source;
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.value;
  }
  return out;
}

std::optional<ServedAsset> serve_asset(const FrontendAssets& assets, std::string_view request_path,
                                       std::string_view policy) {
  // Normalises in this order: one trailing '/' is removed, the path is percent-decoded, one
  // leading '/' is removed, and an empty name means "index.html". "/docs/" becomes "docs" and is
  // tried as "/docs", "/docs.html", "/docs/index.html", then "/index.html".
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string name = percent_decode(request_path);
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.empty()) name = "index.html";

  std::vector<std::string> candidates;
  // A name that is not UTF-8 cannot equal any key; it goes straight to the page.
  if (util::is_valid_utf8(name)) {
    candidates = {"/" + name, "/" + name + ".html", "/" + name + "/index.html"};
  }
  candidates.emplace_back("/index.html");

  for (const auto& key : candidates) {
    // contains checks the key without decompressing, so an absent candidate costs only a hash.
    if (!assets.contains(key)) continue;
    auto body = assets.get(key);
    if (!body) continue;  // a damaged stream counts as absent
    ServedAsset served;
    served.path = key;
    served.mime_type = std::string(asset_mime_type(key));
    served.body = std::move(*body);
    // The policy is built from the caller's policy plus the global and page hashes of the key
    // actually served, not of the request.
    if (ends_with(key, ".html")) {
      served.content_security_policy = policy_with_hashes(policy, assets.page_hashes(key));
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace lh::context
