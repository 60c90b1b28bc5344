/*
 * Reads and updates the per-window and page-load fields of SiteState, each function taking the
 * state lock once and holding it only for its own reads and writes. Page starts advance the open
 * ticket and may move an entry hand-off from Opened to Loaded. A finished page becomes a
 * PageLoadedRecord only while that ticket and the current page still agree.
 */
#include "site_host/site_pages.h"

#include "site_api/services.h"
#include "site_host/rules/site_paths.h"

namespace lh::site_host {

std::optional<SitePolicyContext> site_policy_context(SiteState& state, std::string_view label,
                                                     SteadyTime now) {
  if (!site_window_is_child(label)) return std::nullopt;
  // The provider record and session flag are copied out so that make_site_policy_context runs
  // after the lock is released.
  std::optional<ProviderRecord> record;
  bool established = false;
  {
    auto g = state.state.lock();
    if (auto it = g->providers.find(std::string(label)); it != g->providers.end())
      record = it->second;
    established = g->session_established;
  }
  return make_site_policy_context(site_api::configured_site_origin(), label, record, established,
                                  now);
}

void record_site_provider(SiteState& state, const std::string& label, SiteProvider provider,
                          SteadyTime now) {
  state.state.lock()->providers.insert_or_assign(label, make_provider_record(provider, now));
}

void record_window_page(SiteState& state, const std::string& label, const util::Url& url) {
  auto g = state.state.lock();
  g->providers.erase(label);
  g->window_pages.insert_or_assign(label, url);
}

std::optional<util::Url> page_of_window(SiteState& state, const std::string& label) {
  auto g = state.state.lock();
  if (auto it = g->window_pages.find(label); it != g->window_pages.end()) return it->second;
  return std::nullopt;
}

void note_site_page_start(SiteState& state, std::string_view origin, std::string_view url_text) {
  const auto url = util::parse_url(url_text);
  const bool site_page = url && site_path_of_url(origin, *url).has_value();
  // Text that parses is hashed by its href and other text as given, so a match with the Opened
  // digest needs the same form.
  const UrlDigest digest = url_digest(url ? url->href() : std::string(url_text));
  auto g = state.state.lock();
  // The ticket saturates at kCounterMax; once there, no current page is kept and the entry
  // hand-off is left untouched.
  if (g->open_ticket != kCounterMax) ++g->open_ticket;
  g->page_confirmed = false;
  const bool exhausted = g->open_ticket == kCounterMax;
  if (!exhausted && site_page)
    g->current_page = CurrentPage{*url, g->open_ticket};
  else
    g->current_page.reset();
  if (exhausted || !g->entry_handoff) return;
  auto& stage = g->entry_handoff->stage;
  // A Loaded stage follows every later page start, so its ticket names the latest load. Opened
  // moves to Loaded only on a later ticket whose digest equals the opened URL's.
  if (auto* loaded = std::get_if<EntryLoaded>(&stage)) {
    loaded->ticket = g->open_ticket;
  } else if (const auto* opened = std::get_if<EntryOpened>(&stage)) {
    if (opened->ticket < g->open_ticket && opened->url_digest == digest)
      stage = EntryLoaded{g->open_ticket};
  }
}

std::optional<PageLoadedRecord> take_page_loaded_record(SiteState& state, const util::Url& url,
                                                        const ActionSnapshot& snapshot) {
  auto g = state.state.lock();
  // Comparison is by href, so two parses of the same text match.
  if (!g->current_page || g->current_page->url.href() != url.href()) return std::nullopt;
  if (!g->entry_handoff) {
    if (!g->session_established) return std::nullopt;
  } else {
    const auto* loaded = std::get_if<EntryLoaded>(&g->entry_handoff->stage);
    if (g->entry_handoff->owner != snapshot || !loaded || loaded->ticket != g->current_page->ticket)
      return std::nullopt;
  }
  // The entry hand-off is copied into the record, so later changes to the state do not alter it.
  return PageLoadedRecord{*g->current_page, snapshot, g->entry_handoff};
}

}  // namespace lh::site_host
