#pragma once
// The session hand-off's bookkeeping of a finished `site` page. Only the stored-session path is
// here: a page of an established session is confirmed. A page that completes a sign-in entry's
// hand-off is not yet confirmed by anything (mark_site_session_established answers false for it).
#include "framework/app.h"
#include "site_host/site_pages.h"
#include "site_host/site_state.h"

namespace lh::site_host {

// Blocking pool: under SITE_WINDOW_LOCK, for the record's action while it is current and while
// `site` still shows the record's page, confirms the page; then opens a waiting route.
void site_page_loaded(const framework::App& app, const PageLoadedRecord& record);

// The caller holds the `state` mutex. True when the page counts as a page of the established
// session (page_confirmed is then on).
bool mark_site_session_established(SiteWindowState& s, const PageLoadedRecord& record,
                                   const SessionCookieState& cookie);

}  // namespace lh::site_host
