// The application and its loop, the single-instance check, the main-thread queue and the shared
// web context. Windows, webviews, the bridge, cookies, downloads and permissions have files of
// their own.
#include "framework/gtk/gtk_backend.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>

#include "framework/gtk/acceleration_policy.h"
#include "framework/gtk/gtk_backend_private.h"
#include "platform/gl_renderer.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace lh::framework::gtk {

namespace {

// A source added on one thread and run on the main one carries data made by the first: GLib
// orders the two under its own locks, which ThreadSanitizer does not see (GLib is not built with
// it), so it is told of the hand-off.
void handed_over([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(data);
#endif
}
void taken_over([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(data);
#endif
}

}  // namespace

void warn(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// ---- the main-thread queue ----

struct GtkBackend::MainQueue {
  // Guards jobs, scheduled and closed; leaf lock, never held while a job runs.
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool scheduled = false;  // an idle source will take the front job
  bool closed = false;

  static void post(const std::shared_ptr<MainQueue>& self, std::function<void()> fn) {
    std::lock_guard lock(self->mutex);
    if (self->closed) return;
    self->jobs.push_back(std::move(fn));
    if (self->scheduled) return;
    self->scheduled = true;
    schedule(self);
  }

  static void schedule(const std::shared_ptr<MainQueue>& self) {
    auto* held = new std::shared_ptr<MainQueue>(self);
    handed_over(held);
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, held,
                    [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
  }

  // Runs the front job. The next one gets an idle source of its own before this one starts: a job
  // that runs the loop itself (a cookie operation waits for WebKit so) must not hold back the jobs
  // posted after it. They still run one at a time, in the order they were posted.
  static gboolean drain(gpointer data) {
    taken_over(data);
    auto& self = *static_cast<std::shared_ptr<MainQueue>*>(data);
    std::function<void()> job;
    {
      std::lock_guard lock(self->mutex);
      if (self->closed || self->jobs.empty()) {
        self->jobs.clear();
        self->scheduled = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(self->jobs.front());
      self->jobs.pop_front();
      if (self->jobs.empty()) {
        self->scheduled = false;
      } else {
        schedule(self);
      }
    }
    try {
      job();
    } catch (...) {
      // A posted job never takes the loop down.
    }
    return G_SOURCE_REMOVE;
  }
};

int Callbacks::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  try {
    if (!self->started_) {
      // This process's own launch: its arguments were read before the application was built.
      self->start();
      return 0;
    }
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    if (self->host_) self->host_->on_second_instance(std::move(args), cwd ? cwd : "");
  } catch (...) {
  }
  return 0;
}

// org.freedesktop.Application.Activate from another process: nothing to do.
void Callbacks::on_activate(GApplication*, gpointer) {}

// ---- backend ----

GtkBackend::GtkBackend() : GtkBackend(Options{}) {}

GtkBackend::GtkBackend(Options options)
    : options_(std::move(options)),
      main_thread_(std::this_thread::get_id()),
      queue_(std::make_shared<MainQueue>()) {}

GtkBackend::~GtkBackend() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->jobs.clear();
  }
  host_ = nullptr;
  if (restore_thread_.joinable()) restore_thread_.join();
  while (!views_.empty()) {
    View* view = views_.begin()->second.get();
    gtk_widget_destroy(view->window);  // on_destroy forgets it
  }
  for (auto& [id, pending] : replies_) webkit_script_message_reply_unref(pending.reply);
  while (!downloads_.empty()) {
    WebKitDownload* download = downloads_.begin()->first;
    g_signal_handlers_disconnect_by_data(download, downloads_.begin()->second.get());
    g_signal_connect(download, "decide-destination", G_CALLBACK(Callbacks::on_unwanted_destination),
                     nullptr);
    webkit_download_cancel(download);
    forget_download(download);
  }
  if (context_) g_signal_handlers_disconnect_by_data(context_, this);
  saver_.reset();
  if (cookies_ && cookies_changed_) g_signal_handler_disconnect(cookies_, cookies_changed_);
  if (context_) g_object_unref(context_);
  if (app_) g_object_unref(app_);
  if (data_folder_) {
    // WebKit's helper processes may still write their last records into the folder as they end
    // (the network cache): the folder goes after them, or after a short bound. Their ends need
    // this process's main loop (its answers, and the reaping of those that ended), so it turns.
    const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (!platform::running_children_named("WebKit").empty() &&
           g_get_monotonic_time() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    data_folder_.reset();
  }
}

bool GtkBackend::is_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

void GtkBackend::post_main(std::function<void()> fn) {
  MainQueue::post(queue_, std::move(fn));
}

void GtkBackend::post_alone(const std::shared_ptr<MainQueue>& queue, std::function<void()> fn) {
  struct Job {
    std::shared_ptr<MainQueue> queue;
    std::function<void()> fn;
  };
  auto* job = new Job{queue, std::move(fn)};
  handed_over(job);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        taken_over(data);
        auto* job = static_cast<Job*>(data);
        bool closed;
        {
          std::lock_guard lock(job->queue->mutex);
          closed = job->queue->closed;
        }
        if (!closed) {
          try {
            job->fn();
          } catch (...) {
          }
        }
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
}

void GtkBackend::attach(BackendHost* host) {
  host_ = host;
}

void GtkBackend::ensure_application(const std::string& identifier, bool unique) {
  if (app_) return;
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (unique ? 0 : G_APPLICATION_NON_UNIQUE));
  // A plain GApplication: the single-instance check and the command line are all it is for.
  // GtkApplication's own start-up (session manager, exported menus) is nothing the program uses,
  // and a second launch that hands its arguments over never starts GTK at all.
  app_ = g_application_new(unique ? identifier.c_str() : nullptr, flags);
  g_signal_connect(app_, "command-line", G_CALLBACK(Callbacks::on_command_line), this);
  g_signal_connect(app_, "activate", G_CALLBACK(Callbacks::on_activate), this);
}

bool GtkBackend::claim_single_instance(const std::string& identifier,
                                       const std::vector<std::string>& args, const std::string&) {
  identifier_ = identifier;
  bool unique = g_application_id_is_valid(identifier.c_str());
  ensure_application(identifier, unique);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    warn(std::string("Running without the single-instance check: ") +
         (error ? error->message : "registration failed"));
    g_clear_error(&error);
    return true;
  }
  if (unique && !g_application_get_dbus_connection(G_APPLICATION(app_)))
    warn("No session bus: running without the single-instance check.");
  if (!g_application_get_is_remote(G_APPLICATION(app_))) return true;
  // Another instance owns the name: hand it this launch's arguments (GLib adds the working
  // directory) and end.
  std::vector<std::string> copy =
      args.empty() ? std::vector<std::string>{"lanternhook-desktop"} : args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  g_application_run(G_APPLICATION(app_), static_cast<int>(copy.size()), argv.data());
  return false;
}

std::optional<int> GtkBackend::run_loop() {
  if (!app_) ensure_application(identifier_, false);
  char name[] = "lanternhook-desktop";
  char* argv[] = {name, nullptr};
  int status = g_application_run(G_APPLICATION(app_), 1, argv);
  // The application is no longer registered: GTK takes no new window from here on.
  loop_ended_ = true;
  // The store as it is at the end goes out before the process ends, whether or not its last
  // change was reported yet; never before the saved cookies are back in it.
  await_restore();
  // The host's last changes to the store come before its last save.
  if (host_) host_->on_loop_ending();
  if (saver_) {
    schedule_cookie_save();
    while (cookie_fetch_running_) g_main_context_iteration(nullptr, TRUE);
  }
  saver_.reset();
  finish_background_work();
  return exit_code_.value_or(status);
}

void GtkBackend::finish_background_work() {
  if (!host_) return;
  std::atomic<bool> done{false};
  BackendHost* host = host_;
  std::thread finisher([host, &done] {
    host->on_loop_ended();
    done.store(true);
  });
  // Keep serving main-thread jobs: a task may be waiting for one before it can end.
  while (!done.load()) {
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  finisher.join();
}

namespace {

// The sizes a desktop asks a window's icon in, up to the About box's logo.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The icon drawn at each size; an image the toolkit cannot read gives none (no icon is no fault).
void set_default_icon(const IconImage& icon) {
  GList* pixbufs = nullptr;
  for (int size : kIconSizes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(icon.mime_type.c_str(), nullptr);
    if (!loader) break;
    gdk_pixbuf_loader_set_size(loader, size, size);
    const bool written = gdk_pixbuf_loader_write(
        loader, reinterpret_cast<const guchar*>(icon.bytes.data()), icon.bytes.size(), nullptr);
    // Closed in any case: a loader still open when it goes warns.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) pixbufs = g_list_append(pixbufs, g_object_ref(pixbuf));
    g_object_unref(loader);
    if (!pixbuf) break;
  }
  if (pixbufs) gtk_window_set_default_icon_list(pixbufs);
  g_list_free_full(pixbufs, g_object_unref);
}

}  // namespace

void GtkBackend::start() {
  // WebKit loads the GL driver in this process in any case; asking it the renderer's name first,
  // beside the toolkit's start, costs little of the start-up.
  renderer_probe_ = std::async(std::launch::async, platform::gl_renderer_name);
  gtk_init(nullptr, nullptr);
  if (host_) {
    if (auto icon = host_->default_window_icon()) set_default_icon(*icon);
    // GLib takes the name once per process.
    static std::once_flag named;
    if (std::string name = host_->application_name(); !name.empty())
      std::call_once(named, [&] { g_set_application_name(name.c_str()); });
  }
  started_ = true;
  g_application_hold(G_APPLICATION(app_));
  held_ = true;
  ensure_context();
  restore_cookies();
  if (host_) host_->on_ready();
}

void GtkBackend::request_exit(int code) {
  if (!exit_code_) exit_code_ = code;
  if (!app_) return;
  if (held_) {
    held_ = false;
    g_application_release(G_APPLICATION(app_));
  }
  g_application_quit(G_APPLICATION(app_));
}

std::string GtkBackend::asset_origin() const {
  return kAssetOrigin;
}

bool GtkBackend::decide_acceleration() {
  if (acceleration_decided_) return accelerate_;
  if (renderer_probe_.valid()) gl_renderer_ = renderer_probe_.get();
  auto variable = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string_view>(value) : std::nullopt;
  };
  accelerate_ = choose_acceleration(variable("WEBKIT_FORCE_COMPOSITING_MODE"),
                                    variable("WEBKIT_DISABLE_COMPOSITING_MODE"),
                                    gl_renderer_) == Acceleration::Keep;
  acceleration_decided_ = true;
  return accelerate_;
}

void GtkBackend::ensure_context() {
  if (context_) return;
  // Nothing of a site sits on disk in the clear: WebKit's data goes to a private folder in memory
  // (an ephemeral session would refuse every notification request itself, without asking), and
  // only where there is none is everything kept in WebKit's own memory. Cookies are never written
  // by WebKit: they stay in memory and are saved through the Secret Service.
  data_folder_ = platform::MemoryFolder::create(
      (identifier_.empty() ? std::string("webview") : identifier_) + ".webdata");
  WebKitWebsiteDataManager* data =
      data_folder_ ? webkit_website_data_manager_new(
                         "base-data-directory", data_folder_->path().c_str(),
                         "base-cache-directory", data_folder_->path().c_str(), nullptr)
                   : webkit_website_data_manager_new_ephemeral();
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context_, kAssetScheme, Callbacks::on_asset_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  for (const auto& trusted : options_.trusted_certificates) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(trusted.pem.c_str(), -1, &error);
    if (!cert) {
      warn("A trusted certificate could not be read: " + std::string(error->message));
      g_clear_error(&error);
      continue;
    }
    webkit_web_context_allow_tls_certificate_for_host(context_, cert, trusted.host.c_str());
    g_object_unref(cert);
  }
  g_signal_connect(context_, "download-started", G_CALLBACK(Callbacks::on_download_started), this);
  g_signal_connect(context_, "initialize-notification-permissions",
                   G_CALLBACK(Callbacks::on_initialize_notification_permissions), this);
  cookies_ = webkit_web_context_get_cookie_manager(context_);
  webkit_cookie_manager_set_accept_policy(cookies_, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
}

std::optional<std::string> GtkBackend::webview_data_folder() const {
  if (!data_folder_) return std::nullopt;
  return data_folder_->path();
}

void GtkBackend::wait_for(const bool& done) const {
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace lh::framework::gtk
