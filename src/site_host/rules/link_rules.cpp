/*
 * Limits how often site windows may open links outside the program and picks the URL text handed
 * outside: a browser URL first, otherwise a mail, telephone or SMS link.
 */
#include "site_host/rules/link_rules.h"

#include "site_host/rules/page_policy.h"
#include "util/url.h"

namespace lh::site_host {
namespace {

std::chrono::seconds whole_age(std::chrono::steady_clock::time_point then,
                               std::chrono::steady_clock::time_point now) {
  // A time not before now counts as zero seconds old.
  if (now <= then) return std::chrono::seconds{0};
  return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

}  // namespace

bool allow_outside_open(OutsideOpens& opens, std::string_view url_text,
                        std::chrono::steady_clock::time_point now) {
  std::erase_if(opens,
                [&](const auto& entry) { return whole_age(entry.first, now) >= kOutsideWindow; });
  for (const auto& [when, text] : opens)
    if (text == url_text && whole_age(when, now) < kOutsideRepeat) return false;
  if (opens.size() >= kMaxOutsideOpens) return false;
  opens.emplace_back(now, std::string(url_text));
  return true;
}

std::optional<std::string> outside_link_target(std::string_view url_text) {
  const auto url = util::parse_url(url_text);
  if (!url) return std::nullopt;
  if (auto web = browser_url(*url)) return web->href();
  if (auto mail = mail_link_url(*url)) return mail->href();
  return std::nullopt;
}

bool closes_after_outside_open(std::string_view label, bool window_has_page) {
  // A label that is not a site window, or is the main window, never closes.
  return site_window_is_child(label).value_or(false) && !window_has_page;
}

}  // namespace lh::site_host
