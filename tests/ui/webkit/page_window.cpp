// Runs the assembled front end in a real WebKitGTK window: served from a custom scheme with the
// policy header, with the page shim injected and a scripted stand-in for the native commands on
// the other end of the script message handler. Checks what the page shows and saves screenshots.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "framework/gtk/bridge_message.h"
#include "framework/gtk/script_reply.h"
#include "gui_harness.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Shared state for one run. The scheme handler and the message handler get it by pointer, and the
// other functions get it by reference. site_state is what api_site_state answers and is changed
// between loads. commands records every command name in call order, so checks can count calls.
// failures counts failed checks and decides main's exit code.
struct Harness {
  std::string dist;
  std::string artifacts;
  std::string policy;
  json site_state;
  std::vector<std::string> commands;
  std::map<int, int> listeners;  // event id -> page callback id
  int next_event_id = 1;
  WebKitWebView* view = nullptr;
  GMainLoop* loop = nullptr;
  int failures = 0;
};

// Copies the whole file as bytes. If the file cannot be opened, nothing is copied and the result
// is an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Builds a CSP hash source from the SHA-256 of the bytes, base64-encoded by EVP_EncodeBlock and
// wrapped as 'sha256-…'. The 32 digest bytes encode to 44 characters plus a terminating NUL, so
// the 64-byte buffer holds them.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

// Chooses the type by extension, and anything unmatched, index.html included, is served as HTML.
const char* media_type(const std::string& path) {
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "text/html";
}

// Handles the custom scheme. Only the listed asset paths are served as themselves, and every other
// path falls back to index.html: a request for /settings, for example, gets the page along with
// its policy header.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* h = static_cast<Harness*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  static const char* known[] = {"/index.html", "/assets/index-D8Ldxkex.css",
                                "/assets/index-SOOxo4-g.js", "/assets/favicon-DZq99acr.svg"};
  bool found = false;
  for (const char* k : known) found = found || path == k;
  if (!found) path = "/index.html";
  const std::string body = read_file(h->dist + path);
  // The body is duplicated with g_memdup2 and released by the stream with g_free, because the
  // local string is destroyed when serve returns.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      g_memdup2(body.data(), body.size()), static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, media_type(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Only HTML responses carry the Content-Security-Policy header.
  if (path.ends_with(".html"))
    soup_message_headers_append(headers, "Content-Security-Policy", h->policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Finishing the request hands the response to WebKit, so only this function's own references are
  // dropped here.
  g_object_unref(response);
  g_object_unref(stream);
}

// The stand-in for the native commands: {"ok":true,"value":...} or {"ok":false,"error":...}.
json answer(Harness& h, const std::string& cmd, const json& args) {
  // Each call is recorded before it is dispatched, unknown ones included, so main can count how
  // often a command was called.
  h.commands.push_back(cmd);
  // Each subscription gets the next event id, starting at 1. The page's handler callback id is
  // stored under it, or 0 if the handler is absent, so main can later fire the event through
  // runCallback.
  if (cmd == "plugin:event|listen") {
    const int id = h.next_event_id++;
    h.listeners[id] = args.value("handler", 0);
    return {{"ok", true}, {"value", id}};
  }
  if (cmd == "api_site_state") return {{"ok", true}, {"value", h.site_state}};
  // Always refuses, and main relies on this refusal to change the connection-check copy.
  if (cmd == "api_open_site_entry") return {{"ok", false}, {"error", "site_open_failed"}};
  // Sign-in always demands device approval with challenge ch-1 and match number 42, and main
  // expects the page to show that number.
  if (cmd == "api_sign_in") {
    json data = {{"mfaRequired", true}, {"challenge", "ch-1"}};
    data["mfa"] = {{"methods", {"code", "device"}}, {"matchNumber", 42}};
    json body = {{"ok", true}};
    body["data"] = data;
    json result = {{"status", 200}, {"retryAfter", nullptr}};
    result["body"] = body;
    return {{"ok", true}, {"value", result}};
  }
  if (cmd == "api_mfa_device_state") {
    // The same waiting state comes back on every read, so the page stays on the device step and
    // keeps polling.
    const json state = {{"phase", "device"}, {"remainingMs", 119000}, {"denied", false}};
    return {{"ok", true}, {"value", state}};
  }
  if (cmd == "api_cancel_mfa") return {{"ok", true}, {"value", true}};
  // An unknown command is answered with an error naming it, and nothing is thrown.
  return {{"ok", false}, {"error", "unknown command " + cmd}};
}

// The shim's key in this harness; the shim is injected with it and every frame must carry it.
const std::string kKey(lh::framework::gtk::kInvokeKeyLength, 'f');

// Receives every message for the lanternhook handler. A frame fails and falls into the catch,
// answered as "malformed request", if it doesn't parse, isn't the last frame, carries a key other
// than kKey, or its JSON lacks cmd.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* h = static_cast<Harness*>(data);
  json reply_json;
  char* text = jsc_value_to_string(value);
  try {
    // Calls of this page are short: each is one frame.
    auto frame = lh::framework::gtk::parse_bridge_frame(text);
    if (!frame || !frame->last || frame->key != kKey) throw std::runtime_error("not a frame");
    const json request = json::parse(frame->text);
    // A missing args field becomes an empty object.
    reply_json =
        answer(*h, request.at("cmd").get<std::string>(), request.value("args", json::object()));
  } catch (const std::exception&) {
    reply_json = {{"ok", false}, {"error", "malformed request"}};
  }
  // Freed after the try block, so the string is released whether parsing threw or not.
  g_free(text);
  const bool ok = reply_json["ok"].get<bool>();
  // Sends the value on success and the error on failure, each as JSON text. Returning TRUE tells
  // WebKit the reply is handled here.
  lh::framework::gtk::answer_script_message(reply, ok, reply_json[ok ? "value" : "error"].dump());
  return TRUE;
}

// Evaluates an expression and returns its JSON text, spinning the loop until it answers.
std::string evaluate(Harness& h, const std::string& expression) {
  // Pending lives on this stack frame. The loop below keeps the frame alive until the callback
  // sets done, so the pointer handed to WebKit stays valid.
  struct Pending {
    std::string out;
    bool done = false;
  } pending;
  // Wrapping in JSON.stringify makes the result JSON text, so a string comes back with its quotes.
  // For example, document.title yields "\"LanternHook Dev\"", which is why main compares against
  // quoted strings.
  const std::string script = "JSON.stringify(" + expression + ")";
  webkit_web_view_evaluate_javascript(
      h.view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (value) {
          char* s = jsc_value_to_string(value);
          p->out = s;
          g_free(s);
          g_object_unref(value);
        } else {
          // A script error comes back as text starting with "error: " rather than aborting, so the
          // comparison that follows simply fails.
          p->out = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        p->done = true;
      },
      &pending);
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  return pending.out;
}

// The condition is evaluated repeatedly through spin_until. The !! makes any truthy value compare
// equal to true.
bool wait_for(Harness& h, const std::string& condition) {
  return lh::gui_test::spin_until([&] { return evaluate(h, "!!(" + condition + ")") == "true"; });
}

// Prints one line per check and keeps going. A failure only affects the exit code at the end.
void expect(Harness& h, bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++h.failures;
}

// Captures the visible region to artifacts/name.png. If the snapshot fails the surface is null, no
// file is written, and no failure is counted.
void screenshot(Harness& h, const std::string& name) {
  struct Pending {
    cairo_surface_t* surface = nullptr;
    bool done = false;
  } pending;
  webkit_web_view_get_snapshot(
      h.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
        p->done = true;
      },
      &pending);
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  if (pending.surface) {
    const std::string path = h.artifacts + "/" + name + ".png";
    cairo_surface_write_to_png(pending.surface, path.c_str());
    cairo_surface_destroy(pending.surface);
  }
}

// Each call reloads the page, so the injected scripts run again and the page reads site_state
// afresh. The handler is disconnected afterwards because finished is a local that would dangle on
// the next load.
void load(Harness& h) {
  bool finished = false;
  const gulong id = g_signal_connect(
      h.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
      }),
      &finished);
  webkit_web_view_load_uri(h.view, "lanternhook://app.invalid/index.html");
  while (!finished) g_main_context_iteration(nullptr, TRUE);
  g_signal_handler_disconnect(h.view, id);
}

}  // namespace

// Takes the built dist directory, the shim script and an artifact directory, and exits 2 if any is
// missing. Runs three scenarios in one window, each after a fresh load, and returns 1 if any check
// failed.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DIST_DIR SHIM_JS ARTIFACT_DIR\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  Harness h;
  h.dist = argv[1];
  h.artifacts = argv[3];
  g_mkdir_with_parents(h.artifacts.c_str(), 0755);
  // script-src allows the bundle by the hash of the same file serve sends, alongside 'self'.
  h.policy = "default-src 'self'; script-src 'self' " +
             sha256_source(read_file(h.dist + "/assets/index-SOOxo4-g.js")) +
             "; style-src 'self'; img-src 'self' data: https:; font-src 'self' data:; media-src "
             "'self' https:; "
             "connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; "
             "frame-ancestors 'none'";

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "lanternhook", serve, &h, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "lanternhook");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lanternhook");

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // Injected before the shim at document start, so policy violations raised during loading are
  // recorded. main expects the count to stay 0.
  const std::string watch =
      "window.__cspViolations = []; document.addEventListener('securitypolicyviolation', "
      "(e) => window.__cspViolations.push(e.violatedDirective));";
  // The shim is built from the given script and kKey, the key on_message checks on every frame.
  const std::string shim = lh::framework::gtk::page_shim_script(read_file(argv[2]), kKey);
  for (const std::string* source : {&watch, &shim}) {
    WebKitUserScript* script =
        webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  // The detailed signal name limits on_message to the lanternhook handler registered just after.
  g_signal_connect(manager, "script-message-with-reply-received::lanternhook",
                   G_CALLBACK(on_message), &h);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "lanternhook",
                                                                         nullptr);

  h.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(h.view));
  gtk_widget_show_all(window);

  // Unreachable site: the connection check with its actions; the website entry's refusal changes
  // the copy.
  h.site_state = {{"mode", "hosted"}, {"signedIn", true}, {"reachable", false}};
  load(h);
  expect(h, wait_for(h, "!document.getElementById('connection-check-actions').hidden"),
         "unreachable site shows the check's actions");
  expect(h, evaluate(h, "document.title") == "\"LanternHook Dev\"", "development title");
  expect(h,
         evaluate(h, "document.getElementById('connection-check-title').textContent") ==
             "\"Your connection is temporarily unavailable\"",
         "unavailable title");
  screenshot(h, "webkit-connection-check");
  evaluate(h, "document.getElementById('connection-check-browser').click()");
  expect(h,
         wait_for(h,
                  "document.getElementById('connection-check-copy').textContent.startsWith('The "
                  "website sign-in could not')"),
         "a refused website entry changes the copy");

  // Signed out: the sign-in screen, then a return from the site delivered as a native event.
  h.site_state = {{"mode", "hosted"}, {"signedIn", false}, {"reachable", true}};
  // Cleared before reloading, so the subscription count checked next covers this load only.
  h.listeners.clear();
  load(h);
  expect(
      h,
      wait_for(h,
               "!document.getElementById('login').hidden && document.getAnimations().length === 0"),
      "signed out shows the sign-in screen");
  expect(h, h.listeners.size() == 1, "the page subscribed to one event");
  // Fires the subscribed event the way the native side would, passing the page's callback id, the
  // event id issued at listen time, and a payload.
  for (const auto& [event_id, callback] : h.listeners) {
    evaluate(h, "window.__LH_INTERNALS__.runCallback(" + std::to_string(callback) +
                    ", {event: 'site-return', id: " + std::to_string(event_id) +
                    ", payload: {reason: 'sign_in_required'}})");
  }
  expect(
      h,
      wait_for(
          h, "document.getElementById('login-alert').textContent === 'Sign in to open that page.'"),
      "site-return message shown");
  screenshot(h, "webkit-signin");
  expect(h, evaluate(h, "window.__cspViolations.length") == "0", "no policy violation");
  expect(h, evaluate(h, "typeof window.__LH_INTERNALS__.invoke") == "\"function\"",
         "bridge marker present");

  // Verification: the device step reads its state about once a second; going back cancels once.
  evaluate(h,
           "(document.getElementById('email').value = 'ada@example.com', "
           "document.getElementById('password').value = "
           "'pw', document.getElementById('login-submit').click(), true)");
  expect(h, wait_for(h, "!document.getElementById('mfa-device').hidden"), "device approval shown");
  expect(h, evaluate(h, "document.getElementById('mfa-match-number').textContent") == "\"42\"",
         "match number shown");
  // The page's own timer repeats the read; how often is checked on a fake clock in the unit tests.
  const auto reads = [&h] {
    return std::count(h.commands.begin(), h.commands.end(), "api_mfa_device_state");
  };
  const auto reads_before = reads();
  // Requires at least two more reads after the device step appears, so the single read on entering
  // it is not enough.
  const bool repeated = lh::gui_test::spin_until([&] { return reads() >= reads_before + 2; });
  expect(h, repeated, "the device state is read again while waiting");
  screenshot(h, "webkit-verification-device");
  evaluate(h, "(document.getElementById('mfa-back').click(), true)");
  expect(h, wait_for(h, "!document.getElementById('email-field').hidden"),
         "back to the welcome step");
  // commands is never cleared, so this counts cancels over the whole run and requires exactly one.
  expect(h, std::count(h.commands.begin(), h.commands.end(), "api_cancel_mfa") == 1,
         "the challenge is cancelled once");
  expect(h, evaluate(h, "window.__cspViolations.length") == "0", "still no policy violation");

  std::printf("%d failure(s)\n", h.failures);
  // Exit code 0 only when no check failed.
  return h.failures == 0 ? 0 : 1;
}
