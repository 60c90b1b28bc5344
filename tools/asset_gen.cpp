#include "asset_gen.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

namespace lh::tools {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Position of the first case-insensitive match of `needle` (lower case) at or after `from`.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < needle.size() && match; ++k) {
      match = std::tolower(static_cast<unsigned char>(hay[i + k])) == needle[k];
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<InlineCode> find_inline_code(std::string_view html) {
  std::vector<InlineCode> found;
  auto line_at = [&](std::size_t pos) {
    return 1 + static_cast<std::size_t>(std::count(html.begin(), html.begin() + pos, '\n'));
  };
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      ++i;
      continue;
    }
    const std::size_t tag_start = i;
    if (html.substr(i, 4) == "<!--") {
      std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    if (i + 1 >= html.size() || !std::isalpha(static_cast<unsigned char>(html[i + 1]))) {
      // End tags, doctype and stray "<" carry no attributes we care about.
      std::size_t end = html.find('>', i + 1);
      i = (html.substr(i, 2) == "</" || html.substr(i, 2) == "<!" || html.substr(i, 2) == "<?") &&
                  end != std::string_view::npos
              ? end + 1
              : i + 1;
      continue;
    }
    std::size_t p = i + 1;
    while (p < html.size() && !is_space(html[p]) && html[p] != '/' && html[p] != '>') ++p;
    const std::string tag = lower(html.substr(i + 1, p - i - 1));
    bool has_src = false;
    while (p < html.size() && html[p] != '>') {
      if (is_space(html[p]) || html[p] == '/') {
        ++p;
        continue;
      }
      const std::size_t name_start = p;
      while (p < html.size() && !is_space(html[p]) && html[p] != '/' && html[p] != '>' &&
             html[p] != '=') {
        ++p;
      }
      const std::string name = lower(html.substr(name_start, p - name_start));
      while (p < html.size() && is_space(html[p])) ++p;
      if (p < html.size() && html[p] == '=') {
        ++p;
        while (p < html.size() && is_space(html[p])) ++p;
        if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
          const std::size_t close = html.find(html[p], p + 1);
          p = close == std::string_view::npos ? html.size() : close + 1;
        } else {
          while (p < html.size() && !is_space(html[p]) && html[p] != '>') ++p;
        }
      }
      if (name == "src") has_src = true;
      if (name == "style") {
        found.push_back({line_at(name_start), "style attribute on <" + tag + ">"});
      } else if (name.size() > 2 && name.starts_with("on")) {
        found.push_back({line_at(name_start), "inline handler " + name + " on <" + tag + ">"});
      }
    }
    i = p < html.size() ? p + 1 : html.size();
    if (tag == "style") found.push_back({line_at(tag_start), "inline <style> element"});
    if (tag == "script" && !has_src)
      found.push_back({line_at(tag_start), "inline <script> element"});
    // Raw-text elements: their content is not markup.
    for (std::string_view raw : {"script", "style", "textarea", "title"}) {
      if (tag == raw) {
        std::size_t close = find_ci(html, "</" + std::string(raw), i);
        i = close == std::string_view::npos ? html.size() : close;
      }
    }
  }
  return found;
}

std::string csp_sha256(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &digest_len, EVP_sha256(), nullptr);
  unsigned char b64[2 * EVP_MAX_MD_SIZE];
  const int b64_len = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(b64_len)) +
         "'";
}

std::optional<std::vector<std::uint8_t>> brotli_compress(std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()));
  if (out.empty()) out.resize(plain.size() + 1024);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, plain.size(), plain.data(), &size,
                             out.data())) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<context::Displacement> find_displacement(std::span<const std::string> keys,
                                                       std::uint64_t hash_key) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  for (std::uint32_t d1 = 0; d1 < n; ++d1) {
    for (std::uint32_t d2 = 0; d2 < n; ++d2) {
      const context::Displacement pair{d1, d2};
      std::vector<bool> taken(keys.size(), false);
      bool ok = true;
      for (const auto& key : keys) {
        const std::size_t slot = context::phf_slot(key, hash_key, {&pair, 1}, keys.size());
        if (taken[slot]) {
          ok = false;
          break;
        }
        taken[slot] = true;
      }
      if (ok) return pair;
    }
  }
  return std::nullopt;
}

std::optional<HashChoice> choose_hash(std::span<const std::string> paths,
                                      std::span<const std::string> pages) {
  // With one displacement pair only the hash key really reshuffles the slots, so other file
  // names are handled by trying further keys (SplitMix64 steps from the usual one).
  std::uint64_t key = kHashKey;
  for (int attempt = 0; attempt < 20000; ++attempt) {
    auto disp = find_displacement(paths, key);
    auto page_disp = disp ? find_displacement(pages, key) : std::nullopt;
    if (disp && page_disp) return HashChoice{key, *disp, *page_disp};
    std::uint64_t z = (key += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    key = z ^ (z >> 31);
  }
  return std::nullopt;
}

std::expected<std::vector<InputFile>, std::string> read_dist(const std::filesystem::path& dist) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return std::unexpected("not a folder: " + dist.string());
  std::vector<InputFile> files;
  for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), dist).generic_string();
    std::ifstream in(it->path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::unexpected("cannot read " + it->path().string());
    files.push_back({"/" + rel, std::move(bytes)});
  }
  if (ec) return std::unexpected("cannot list " + dist.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(),
            [](const InputFile& a, const InputFile& b) { return a.path < b.path; });
  return files;
}

std::expected<TableLayout, std::string> build_layout(std::vector<InputFile> files) {
  if (files.empty()) return std::unexpected("the front-end folder holds no files");
  bool has_index = false;
  TableLayout layout;
  std::vector<std::string> keys;
  for (const auto& file : files) {
    keys.push_back(file.path);
    if (file.path == "/index.html") has_index = true;
    if (ends_with(file.path, ".html")) {
      std::string_view text(reinterpret_cast<const char*>(file.plain.data()), file.plain.size());
      auto inline_code = find_inline_code(text);
      if (!inline_code.empty()) {
        std::string msg = file.path + " holds inline code the page policy refuses:";
        for (const auto& hit : inline_code) {
          msg += "\n  line " + std::to_string(hit.line) + ": " + hit.what;
        }
        return std::unexpected(msg);
      }
      layout.pages.push_back(file.path);
    }
    if (ends_with(file.path, ".js") || ends_with(file.path, ".mjs")) {
      layout.script_hashes.push_back(csp_sha256(file.plain));
    }
  }
  if (!has_index) return std::unexpected("the front-end folder has no index.html");

  auto choice = choose_hash(keys, layout.pages);
  if (!choice) return std::unexpected("no hash key separates the file paths");
  layout.hash_key = choice->hash_key;
  layout.disp = choice->disp;
  layout.page_disp = choice->page_disp;

  layout.entries.resize(files.size());
  for (auto& file : files) {
    auto stored = brotli_compress(file.plain);
    if (!stored) return std::unexpected("compression failed for " + file.path);
    // The runtime must give back exactly these bytes.
    auto back = context::brotli_decompress(*stored);
    if (!back || *back != file.plain) return std::unexpected("round trip failed for " + file.path);
    const std::size_t slot =
        context::phf_slot(file.path, layout.hash_key, {&layout.disp, 1}, files.size());
    layout.entries[slot] = {file.path, std::move(*stored), file.plain.size()};
  }
  std::vector<std::string> pages(layout.pages.size());
  for (const auto& page : layout.pages) {
    pages[context::phf_slot(page, layout.hash_key, {&layout.page_disp, 1}, pages.size())] = page;
  }
  layout.pages = std::move(pages);
  return layout;
}

namespace {

// A C++ string literal for `s` (paths and hashes are printable ASCII; anything else is escaped).
std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      static const char* kHex = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
      out += "\"\"";  // ends the hex escape
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string u32(std::uint32_t v) {
  return std::to_string(v) + "u";
}

}  // namespace

std::string render_table(const TableLayout& layout) {
  std::string out;
  out += "// Generated by lh_asset_gen from the built front end. Do not edit.\n";
  out += "#include \"context/frontend_assets.h\"\n\nnamespace lh::context {\nnamespace {\n\n";
  static const char* kHex = "0123456789abcdef";
  for (std::size_t i = 0; i < layout.entries.size(); ++i) {
    const auto& e = layout.entries[i];
    out += "// " + e.path + ": " + std::to_string(e.stored.size()) + " stored, " +
           std::to_string(e.plain_size) + " plain bytes\n";
    out += "const std::uint8_t kStored" + std::to_string(i) + "[] = {";
    for (std::size_t k = 0; k < e.stored.size(); ++k) {
      if (k % 20 == 0) out += "\n   ";
      out += " 0x";
      out += kHex[e.stored[k] >> 4];
      out += kHex[e.stored[k] & 15];
      out += ',';
    }
    out += "\n};\n\n";
  }
  out += "const AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < layout.entries.size(); ++i) {
    out += "    {" + cpp_literal(layout.entries[i].path) + ", kStored" + std::to_string(i) + "},\n";
  }
  out += "};\n\nconst CspHashEntry kGlobalHashes[] = {\n";
  for (const auto& h : layout.script_hashes) {
    out += "    {CspHashKind::Script, " + cpp_literal(h) + "},\n";
  }
  if (layout.script_hashes.empty()) out += "    {CspHashKind::Script, \"\"},  // unused\n";
  out += "};\n\nconst Displacement kDisps[] = {{" + u32(layout.disp.first) + ", " +
         u32(layout.disp.second) + "}};\n";
  out += "const Displacement kPageDisps[] = {{" + u32(layout.page_disp.first) + ", " +
         u32(layout.page_disp.second) + "}};\n\n";
  // Inline scripts and styles are refused at build time, so every page's own list is empty.
  out += "const PageHashEntry kPages[] = {\n";
  for (const auto& page : layout.pages) out += "    {" + cpp_literal(page) + ", {}},\n";
  out += "};\n\nconst FrontendTableData kTable{\n";
  out += "    0x";
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(layout.hash_key >> shift) & 15];
  out += "ULL,\n";
  out += "    kDisps,\n    kEntries,\n";
  out += layout.script_hashes.empty() ? "    {},\n" : "    kGlobalHashes,\n";
  out += "    kPageDisps,\n    kPages,\n};\n\n}  // namespace\n\n";
  out += "const FrontendTableData& embedded_frontend_table() { return kTable; }\n\n";
  out += "}  // namespace lh::context\n";
  return out;
}

}  // namespace lh::tools
