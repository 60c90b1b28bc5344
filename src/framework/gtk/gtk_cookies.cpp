// Cookies: the shared store's cookies read and written for the host, saved to the credential store
// on every change and put back before the first site page loads, and the browsing data cleared.
#include <libsoup/soup.h>

#include <ctime>
#include <utility>

#include "framework/gtk/cookie_codec.h"
#include "framework/gtk/gtk_backend_private.h"

namespace lh::framework::gtk {

namespace {

// Seconds since the Unix epoch, the time `encode_cookies` and `decode_cookies` are given alongside
// the saved list.
std::int64_t now_unix() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Any policy other than Lax or Strict, an unrecognised one included, is saved as None.
SameSite same_site_of(SoupCookie* cookie) {
  switch (soup_cookie_get_same_site_policy(cookie)) {
    case SOUP_SAME_SITE_POLICY_LAX:
      return SameSite::Lax;
    case SOUP_SAME_SITE_POLICY_STRICT:
      return SameSite::Strict;
    default:
      return SameSite::None;
  }
}

// Rebuilds a saved cookie with libsoup's "no max-age" (-1) and then its stored expiry. Saved
// cookies never lack one, since `on_all_cookies` skips session cookies, so every restored cookie
// is persistent again.
SoupCookie* soup_cookie_from(const SavedCookie& c) {
  SoupCookie* cookie =
      soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(), c.path.c_str(), -1);
  soup_cookie_set_secure(cookie, c.secure);
  soup_cookie_set_http_only(cookie, c.http_only);
  soup_cookie_set_same_site_policy(cookie,
                                   c.same_site == SameSite::Strict ? SOUP_SAME_SITE_POLICY_STRICT
                                   : c.same_site == SameSite::Lax  ? SOUP_SAME_SITE_POLICY_LAX
                                                                   : SOUP_SAME_SITE_POLICY_NONE);
  GDateTime* expires = g_date_time_new_from_unix_utc(c.expires_unix);
  soup_cookie_set_expires(cookie, expires);
  g_date_time_unref(expires);
  return cookie;
}

// The host's cookie differs from a saved one in two ways. An Unset SameSite leaves libsoup's own
// default policy in place. A missing expiry leaves a session cookie that ends with the run.
SoupCookie* soup_cookie_from(const Cookie& c) {
  SoupCookie* cookie =
      soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(), c.path.c_str(), -1);
  soup_cookie_set_secure(cookie, c.secure);
  soup_cookie_set_http_only(cookie, c.http_only);
  switch (c.same_site) {
    case CookieSameSite::Strict:
      soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
      break;
    case CookieSameSite::Lax:
      soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_LAX);
      break;
    case CookieSameSite::None:
      soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_NONE);
      break;
    case CookieSameSite::Unset:
      break;
  }
  if (c.expires_unix) {
    GDateTime* expires = g_date_time_new_from_unix_utc(*c.expires_unix);
    soup_cookie_set_expires(cookie, expires);
    g_date_time_unref(expires);
  }
  return cookie;
}

// Never yields Unset: every policy other than Strict or Lax is reported as None. `expires_unix`
// stays empty for a session cookie.
Cookie cookie_from(SoupCookie* sc) {
  Cookie c;
  c.name = soup_cookie_get_name(sc);
  c.value = soup_cookie_get_value(sc);
  c.domain = soup_cookie_get_domain(sc);
  c.path = soup_cookie_get_path(sc);
  c.secure = soup_cookie_get_secure(sc);
  c.http_only = soup_cookie_get_http_only(sc);
  switch (soup_cookie_get_same_site_policy(sc)) {
    case SOUP_SAME_SITE_POLICY_STRICT:
      c.same_site = CookieSameSite::Strict;
      break;
    case SOUP_SAME_SITE_POLICY_LAX:
      c.same_site = CookieSameSite::Lax;
      break;
    default:
      c.same_site = CookieSameSite::None;
      break;
  }
  if (GDateTime* expires = soup_cookie_get_expires(sc))
    c.expires_unix = g_date_time_to_unix(expires);
  return c;
}

}  // namespace

// `written` starts as the text just read from the store, so a first snapshot equal to it is not
// written back.
GtkBackend::CookieSaver::CookieSaver(std::shared_ptr<platform::CredentialStore> s, std::string svc,
                                     std::string e, std::string restored)
    : store(std::move(s)),
      service(std::move(svc)),
      entry(std::move(e)),
      written(std::move(restored)),
      thread([this] { loop(); }) {}

// `stop` is set under the mutex before the wake so the loop cannot miss it. A snapshot still
// pending is written before the loop returns, so `join` waits for that last write.
GtkBackend::CookieSaver::~CookieSaver() {
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  wake.notify_all();
  thread.join();
}

// Replaces any snapshot the thread has not taken yet. Bursts of changes thus cost one store write
// for the newest text, not one per change.
void GtkBackend::CookieSaver::submit(std::string text) {
  {
    std::lock_guard lock(mutex);
    latest = std::move(text);
  }
  wake.notify_all();
}

// The store write happens on this thread only. A failed write is not recorded in `written`, so the
// same text is tried again when it is next submitted. Only the first failure of a saver is
// reported.
void GtkBackend::CookieSaver::loop() {
  bool reported = false;
  for (;;) {
    std::string text;
    {
      std::unique_lock lock(mutex);
      wake.wait(lock, [this] { return latest.has_value() || stop; });
      if (!latest) return;  // stopping with nothing left to write
      text = std::move(*latest);
      latest.reset();
    }
    // An unchanged snapshot, e.g. cookies touched but equal in the end, skips the store.
    if (text == written) continue;
    if (store->write(service, entry, text)) {
      written = std::move(text);
    } else if (!reported) {
      reported = true;
      warn("The webview cookies could not be saved to the Secret Service.");
    }
  }
}

// Every change asks for a whole new snapshot; `schedule_cookie_save` merges overlapping requests.
void Callbacks::on_cookies_changed(WebKitCookieManager*, gpointer data) {
  static_cast<GtkBackend*>(data)->schedule_cookie_save();
}

// Builds the persistent-cookie snapshot and hands it to the saver. A change seen while this fetch
// ran set `cookie_fetch_again_`, so exactly one more fetch follows, whatever the number of
// changes.
void Callbacks::on_all_cookies(GObject* source, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  GError* error = nullptr;
  GList* list =
      webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (error) {
    g_error_free(error);
  } else if (self->saver_) {
    try {
      std::vector<SavedCookie> saved;
      for (GList* it = list; it; it = it->next) {
        auto* sc = static_cast<SoupCookie*>(it->data);
        GDateTime* expires = soup_cookie_get_expires(sc);
        if (!expires) continue;  // a session cookie ends with the run
        saved.push_back({soup_cookie_get_name(sc), soup_cookie_get_value(sc),
                         soup_cookie_get_domain(sc), soup_cookie_get_path(sc),
                         soup_cookie_get_secure(sc) != FALSE,
                         soup_cookie_get_http_only(sc) != FALSE, same_site_of(sc),
                         g_date_time_to_unix(expires)});
      }
      self->saver_->submit(encode_cookies(saved, now_unix()));
    } catch (...) {
      // This snapshot is lost; the next change sends a whole one again.
    }
  }
  // Runs on the error path too, where the list is empty.
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  // Cleared before rescheduling; otherwise `schedule_cookie_save` would only set the flag again
  // and no fetch would start.
  self->cookie_fetch_running_ = false;
  if (self->cookie_fetch_again_) {
    self->cookie_fetch_again_ = false;
    self->schedule_cookie_save();
  }
}

// Service name: the option if set, else `identifier_`, else a fixed name. Nothing is read here;
// `restoring_` only marks that a read is owed.
void GtkBackend::restore_cookies() {
  if (!options_.cookie_store) return;
  restore_service_ = options_.cookie_service.empty() ? identifier_ : options_.cookie_service;
  if (restore_service_.empty()) restore_service_ = "lanternhook-desktop";
  // The program's own pages need no site cookie: the Secret Service is read once the first page
  // has loaded (or before, when something asks for the cookies), off the main thread. Site pages
  // and the cookie operations wait for the restore.
  restoring_ = true;
}

// Starts at most one read thread per restore. The thread gets copies of the store, service, entry
// and queue, not references. A store that finds nothing or throws leaves the error alternative
// with an empty message, which `apply_restored_cookies` treats as an unavailable store.
void GtkBackend::begin_cookie_read() {
  if (!restoring_ || restore_thread_.joinable()) return;
  std::promise<StoredCookies> read;
  restore_read_ = read.get_future();
  restore_thread_ = std::thread([read = std::move(read), store = options_.cookie_store,
                                 service = restore_service_, entry = options_.cookie_entry,
                                 queue = queue_, this]() mutable {
    StoredCookies stored = std::unexpected(std::string());
    try {
      if (auto value = store->read(service, entry)) stored = std::move(*value);
    } catch (...) {
    }
    read.set_value(std::move(stored));
    // The posted task is a no-op if `await_restore` already applied the result.
    post_alone(queue, [this] { apply_restore_once(); });
  });
}

// Reached from the posted task or from `await_restore`, whichever comes first. `restore_applying_`
// lets the future be consumed only once. `begin_cookie_read` covers the case where a cookie
// operation asks before any page has loaded.
void GtkBackend::apply_restore_once() {
  if (!restoring_ || restore_applying_) return;
  begin_cookie_read();
  restore_applying_ = true;
  // Waits for the read only (it needs nothing of the main loop); putting them back is WebKit's.
  apply_restored_cookies(restore_service_, restore_read_.get());
}

// Without a store answer, no saver is made and no change signal is connected, so nothing is saved
// this run. Otherwise the saver exists even when nothing was saved, so later changes are kept.
void GtkBackend::apply_restored_cookies(const std::string& service, StoredCookies stored) {
  if (!stored) {
    warn("The Secret Service is unavailable: webview cookies are kept for this run only.");
    finish_restore(false);
    return;
  }
  std::string restored = stored->value_or("");
  saver_ = std::make_unique<CookieSaver>(options_.cookie_store, service, options_.cookie_entry,
                                         restored);
  auto saved = decode_cookies(restored, now_unix());
  if (!saved || saved->empty()) {
    finish_restore(true);
    return;
  }
  // Prepending and reversing once keeps the saved order in linear time.
  GList* list = nullptr;
  for (const auto& c : *saved) list = g_list_prepend(list, soup_cookie_from(c));
  list = g_list_reverse(list);
  // Asynchronous: `finish_restore` runs from its callback whether or not WebKit accepted the
  // cookies, so site pages are never held forever.
  webkit_cookie_manager_replace_cookies(
      cookies_, list, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        GError* error = nullptr;
        if (!webkit_cookie_manager_replace_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                          &error)) {
          try {
            warn(std::string("The saved webview cookies could not be restored: ") +
                 (error ? error->message : ""));
          } catch (...) {
          }
          g_clear_error(&error);
        }
        self->finish_restore(true);
      },
      this);
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
}

// The change signal is connected only here, once the saved cookies are back. Views that asked for
// a site page during the restore get it loaded now, each once.
void GtkBackend::finish_restore(bool saving) {
  restoring_ = false;
  if (saving)
    cookies_changed_ =
        g_signal_connect(cookies_, "changed", G_CALLBACK(Callbacks::on_cookies_changed), this);
  for (auto& [label, view] : views_) {
    if (!view->pending_url) continue;
    load_page(*view, *view->pending_url);
    view->pending_url.reset();
  }
}

// Blocks the caller while running the default main context until `finish_restore` clears
// `restoring_`. With no restore owed, or an unavailable store, this returns at once.
void GtkBackend::await_restore() const {
  auto* self = const_cast<GtkBackend*>(this);
  self->apply_restore_once();
  // Only WebKit's answer to putting them back is left to wait for.
  while (restoring_) g_main_context_iteration(nullptr, TRUE);
}

// A no-op without a saver (no store, or it was unavailable) or without the cookie manager.
void GtkBackend::schedule_cookie_save() {
  if (!saver_ || !cookies_) return;
  if (cookie_fetch_running_) {
    cookie_fetch_again_ = true;
    return;
  }
  cookie_fetch_running_ = true;
  webkit_cookie_manager_get_all_cookies(cookies_, nullptr, Callbacks::on_all_cookies, this);
}

// Shared by add and delete: `start` and `finish` are the matching WebKit pair. The callback fills
// `state`, which lives in this frame, and nothing reads `state` before `wait_for` sees `done`.
Result GtkBackend::change_cookie(const Cookie& cookie, CookieStart start, CookieFinish finish,
                                 const char* refused) {
  ensure_context();
  await_restore();
  SoupCookie* sc = soup_cookie_from(cookie);
  struct State {
    CookieFinish finish;
    const char* refused;
    bool done = false;
    bool failed = false;
    std::string error;
  } state{finish, refused};
  start(
      cookies_, sc, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        if (!s->finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
          try {
            // WebKit's message is preferred; without one the caller's text, e.g. "the cookie was
            // refused", stands. If copying it throws, only `failed` records the outcome.
            s->error = error ? error->message : s->refused;
          } catch (...) {
            s->failed = true;
          }
          g_clear_error(&error);
        }
        s->done = true;
      },
      &state);
  wait_for(state.done);
  // Freed only after the operation has finished with it.
  soup_cookie_free(sc);
  if (!state.error.empty()) return std::unexpected(state.error);
  if (state.failed) return std::unexpected(std::string("the cookie store failed"));
  return {};
}

Result GtkBackend::set_cookie(const Cookie& cookie) {
  return change_cookie(cookie, webkit_cookie_manager_add_cookie,
                       webkit_cookie_manager_add_cookie_finish, "the cookie was refused");
}

// Runs the lookup to completion before returning, though declared const.
std::expected<std::vector<Cookie>, std::string> GtkBackend::cookies_for(
    const std::string& url) const {
  const_cast<GtkBackend*>(this)->ensure_context();
  await_restore();
  struct State {
    bool done = false;
    std::vector<Cookie> cookies;
    std::string error;
    bool unreadable = false;
  } state;
  webkit_cookie_manager_get_cookies(
      cookies_, url.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        GList* list =
            webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        try {
          if (error) s->error = error->message;
          for (GList* it = list; it; it = it->next)
            s->cookies.push_back(cookie_from(static_cast<SoupCookie*>(it->data)));
        } catch (...) {
          s->unreadable = true;
        }
        g_clear_error(&error);
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        s->done = true;
      },
      &state);
  wait_for(state.done);
  // A conversion failure outranks WebKit's error. Either discards any cookies collected so far.
  if (state.unreadable) return std::unexpected(std::string("the cookies could not be read"));
  if (!state.error.empty()) return std::unexpected(state.error);
  return state.cookies;
}

Result GtkBackend::delete_cookie(const Cookie& cookie) {
  return change_cookie(cookie, webkit_cookie_manager_delete_cookie,
                       webkit_cookie_manager_delete_cookie_finish, "the cookie was not deleted");
}

// The label is only checked to exist. A timespan of 0 clears data of every age, and the call
// returns after WebKit reports the outcome.
Result GtkBackend::clear_browsing_data(const std::string& label) {
  ensure_context();
  await_restore();
  if (!views_.contains(label)) return std::unexpected("no webview " + label);
  struct State {
    bool done = false;
    bool failed = false;
  } state;
  // Every webview shares one data manager, so this clears the whole profile.
  webkit_website_data_manager_clear(
      webkit_web_context_get_website_data_manager(context_), WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                      &error))
          s->failed = true;
        g_clear_error(&error);
        s->done = true;
      },
      &state);
  wait_for(state.done);
  if (state.failed) return std::unexpected(std::string("the browsing data was not cleared"));
  return {};
}

}  // namespace lh::framework::gtk
