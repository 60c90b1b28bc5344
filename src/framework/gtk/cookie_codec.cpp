/*
 * Converts saved cookies to and from a versioned JSON document using nlohmann::json.
 * encode_cookies drops cookies that have already expired and writes each of the others as one
 * object. decode_cookies first checks the text as a whole: its size, that it is a JSON object, its
 * version and its cookie count. It then skips any entry with a missing or mistyped field, an
 * unknown sameSite name, an empty name or domain, or an expiry that is not after now.
 */
#include "framework/gtk/cookie_codec.h"

#include <nlohmann/json.hpp>

namespace lh::framework::gtk {

namespace {

using nlohmann::json;

// These names are exactly the three that decode_cookies accepts. None, and any value outside the
// listed cases, gives "none".
const char* same_site_name(SameSite s) {
  switch (s) {
    case SameSite::Lax:
      return "lax";
    case SameSite::Strict:
      return "strict";
    case SameSite::None:
      break;
  }
  return "none";
}

bool text_field(const json& entry, const char* key, std::string& out) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool bool_field(const json& entry, const char* key, bool& out) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

std::string encode_cookies(const std::vector<SavedCookie>& cookies, std::int64_t now_unix) {
  json list = json::array();
  for (const auto& c : cookies) {
    // An expiry equal to now counts as expired, so expires 100 with now 100 is dropped.
    // decode_cookies uses the same rule, so a cookie left out here would also be skipped on
    // reading.
    if (c.expires_unix <= now_unix) continue;
    list.push_back({{"name", c.name},
                    {"value", c.value},
                    {"domain", c.domain},
                    {"path", c.path},
                    {"secure", c.secure},
                    {"httpOnly", c.http_only},
                    {"sameSite", same_site_name(c.same_site)},
                    {"expires", c.expires_unix}});
  }
  json doc = {{"version", 1}, {"cookies", std::move(list)}};
  // The replace handler writes invalid UTF-8 in any field as U+FFFD instead of throwing, so
  // encoding never fails on a cookie's bytes.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<std::vector<SavedCookie>, std::string> decode_cookies(std::string_view text,
                                                                    std::int64_t now_unix) {
  // The size is checked before any parsing.
  if (text.size() > kMaxSavedBytes) return std::unexpected(std::string("saved cookies too large"));
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected(std::string("saved cookies are not JSON"));
  auto version = doc.find("version");
  if (version == doc.end() || *version != 1)
    return std::unexpected(std::string("saved cookies of an unknown version"));
  auto list = doc.find("cookies");
  if (list == doc.end() || !list->is_array())
    return std::unexpected(std::string("saved cookies without a list"));
  // Too many entries refuse the whole text; it is not cut down to the limit.
  if (list->size() > kMaxSavedCookies)
    return std::unexpected(std::string("too many saved cookies"));
  std::vector<SavedCookie> out;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    SavedCookie c;
    std::string same_site;
    if (!text_field(entry, "name", c.name) || !text_field(entry, "value", c.value) ||
        !text_field(entry, "domain", c.domain) || !text_field(entry, "path", c.path) ||
        !bool_field(entry, "secure", c.secure) || !bool_field(entry, "httpOnly", c.http_only) ||
        !text_field(entry, "sameSite", same_site))
      continue;
    auto expires = entry.find("expires");
    // A non-integer expiry, such as 1.5e9, skips the entry.
    if (expires == entry.end() || !expires->is_number_integer()) continue;
    c.expires_unix = expires->get<std::int64_t>();
    if (c.expires_unix <= now_unix || c.domain.empty() || c.name.empty()) continue;
    if (same_site == "lax") {
      c.same_site = SameSite::Lax;
    } else if (same_site == "strict") {
      c.same_site = SameSite::Strict;
    } else if (same_site == "none") {
      c.same_site = SameSite::None;
    } else {
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace lh::framework::gtk
