#pragma once
// Per-window page bookkeeping in SiteState: provider records, the last site page of each window,
// the page-load tickets of `site` and the record a finished `site` page hands to the session
// hand-off. Each operation takes the `state` mutex itself (used even when poisoned), briefly.
#include <optional>
#include <string>
#include <string_view>

#include "site_host/rules/page_policy.h"
#include "site_host/site_state.h"
#include "util/url.h"

namespace lh::site_host {

// What a finished `site` page carries to the session hand-off.
struct PageLoadedRecord {
  CurrentPage page;
  ActionSnapshot snapshot;
  std::optional<EntryHandoff> entry_handoff;
};

// The window's policy context on the configured origin; none for a label that is not a site
// window.
std::optional<SitePolicyContext> site_policy_context(SiteState& state, std::string_view label,
                                                     SteadyTime now);

// Inserts or replaces the window's provider record, live until now + 600 s.
void record_site_provider(SiteState& state, const std::string& label, SiteProvider provider,
                          SteadyTime now);
// A site page stays in the window: it becomes the window's page and ends its provider record.
void record_window_page(SiteState& state, const std::string& label, const util::Url& url);
std::optional<util::Url> page_of_window(SiteState& state, const std::string& label);

// A page load starts in `site`: a new open ticket, the page unconfirmed, the current page replaced,
// and an opened sign-in entry moved on to Loaded when this is its page.
// Text that does not parse is no site page.
void note_site_page_start(SiteState& state, std::string_view origin, std::string_view url_text);
// The record of a finished `site` page, when it is the current page and either the session is
// established without an entry hand-off or the entry hand-off of this action reached this page.
std::optional<PageLoadedRecord> take_page_loaded_record(SiteState& state, const util::Url& url,
                                                        const ActionSnapshot& snapshot);

}  // namespace lh::site_host
