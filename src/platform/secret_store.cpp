#include "platform/secret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace lh::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {kSecretSchemaName.data(),
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

bool valid_name(std::string_view s) {
  // g_utf8_validate_len refuses embedded NUL as well.
  return g_utf8_validate_len(s.data(), s.size(), nullptr);
}

struct HashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

Attributes attributes(const std::string& service, const std::string& entry) {
  // Keys are static; values are owned by the caller for the duration of the call.
  Attributes attrs(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attrs.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs.get(), const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
  return attrs;
}

// Connection-level failures mean there is no usable Secret Service; anything the service itself
// answers with is a failed operation.
StoreError classify(const GError* error) {
  if (error->domain == G_IO_ERROR) return StoreError::Unavailable;
  if (error->domain == SECRET_ERROR) {
    return error->code == SECRET_ERROR_IS_LOCKED ? StoreError::Unavailable : StoreError::Failed;
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return StoreError::Unavailable;
      default:
        return StoreError::Failed;
    }
  }
  return StoreError::Failed;
}

StoreError take_error(GError* error) {
  const StoreError kind = classify(error);
  g_error_free(error);
  return kind;
}

// A source that is ready whenever its ready time has passed: a caller sets it to 0 to wake the
// store's thread.
gboolean dispatch_wake(GSource* source, GSourceFunc callback, gpointer data) {
  // Unset before the queue is taken: a call queued after that sets it again.
  g_source_set_ready_time(source, -1);
  return callback(data);
}
GSourceFuncs wake_funcs = {nullptr, nullptr, dispatch_wake, nullptr, nullptr, nullptr};

// Every call to the Secret Service runs on one thread of the process, on a main context of its
// own, as libsecret's asynchronous calls: GLib's slice allocator keeps a cache for each thread that
// ever used it, so blocking calls from hundreds of page commands' threads left MBs behind for good.
// The calls still overlap on the bus; the caller blocks until its own has finished.
// A call is handed over through a queue under a std::mutex and the answer comes back through a
// std::promise, both of which ThreadSanitizer follows; GLib's own locks (futexes in an
// uninstrumented library) it does not, so a hand-off through the main context alone looked like a
// race. The context is only woken, by a source that the thread made itself: a caller's thread
// never allocates anything of GLib's for a call.
class ServiceThread {
 public:
  ServiceThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    auto attached = attached_.get_future();
    thread_ = std::thread([this] { serve(); });
    attached.wait();
  }
  ~ServiceThread() {
    // Quit from inside the loop, so that a loop not yet running cannot miss it.
    post([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Runs `start` on the thread; it begins an asynchronous call, whose callback calls `finish`
  // there. Returns what `finish` returned.
  template <class Result>
  Result run(const std::function<void(GAsyncReadyCallback, gpointer)>& start,
             const std::function<Result(GAsyncResult*)>& finish) {
    struct Call {
      const std::function<void(GAsyncReadyCallback, gpointer)>* start;
      const std::function<Result(GAsyncResult*)>* finish;
      std::promise<Result> done;
    };
    using Held = std::shared_ptr<Call>;
    auto call = std::make_shared<Call>(Call{&start, &finish, {}});
    auto answer = call->done.get_future();
    // The thread's own reference, dropped once the answer is set: the caller may be gone by then.
    auto* held = new Held(call);
    post([held] {
      (*(*held)->start)(
          [](GObject*, GAsyncResult* result, gpointer data) {
            auto* held = static_cast<Held*>(data);
            try {
              (*held)->done.set_value((*(*held)->finish)(result));
            } catch (...) {
              (*held)->done.set_exception(std::current_exception());
            }
            delete held;
          },
          held);
    });
    return answer.get();
  }

 private:
  void serve() {
    g_main_context_push_thread_default(context_);
    wake_ = g_source_new(&wake_funcs, sizeof(GSource));
    g_source_set_callback(
        wake_,
        [](gpointer self) -> gboolean {
          static_cast<ServiceThread*>(self)->drain();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(wake_, context_);
    attached_.set_value();
    g_main_loop_run(loop_);
    g_source_destroy(wake_);
    g_source_unref(wake_);
    g_main_context_pop_thread_default(context_);
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    g_source_set_ready_time(wake_, 0);  // under the context's own lock, and wakes it up
  }

  void drain() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(queue_);
    }
    for (auto& job : jobs) job();
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GSource* wake_ = nullptr;  // made and attached on the thread before any hand-off, destroyed there
  std::promise<void> attached_;  // set once wake_ is attached
  std::mutex mutex_;             // guards queue_; leaf lock (no GLib call is made under it)
  std::deque<std::function<void()>> queue_;  // calls handed over, in order
  std::thread thread_;
};

ServiceThread& service_thread() {
  static ServiceThread thread;
  return thread;
}

// One call about the item of `service` and `entry` on the store's thread: `start` begins it with
// the item's attributes, which are made and freed on that thread too.
template <class Result>
Result call_service(const std::string& service, const std::string& entry,
                    const std::function<void(GHashTable*, GAsyncReadyCallback, gpointer)>& start,
                    const std::function<Result(GAsyncResult*)>& finish) {
  Attributes attrs;
  return service_thread().run<Result>(
      [&](GAsyncReadyCallback done, gpointer data) {
        attrs = attributes(service, entry);
        start(attrs.get(), done, data);
      },
      [&](GAsyncResult* result) {
        attrs.reset();
        return finish(result);
      });
}

// The end of a call that answers yes or no: `no` when the service said no.
std::expected<void, StoreError> yes_or(gboolean yes, GError* error, StoreError no) {
  if (error != nullptr) return std::unexpected(take_error(error));
  if (!yes) return std::unexpected(no);
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, StoreError> SecretServiceStore::read(
    std::string_view service, std::string_view entry) {
  if (!valid_name(service) || !valid_name(entry)) return std::unexpected(StoreError::Failed);
  using Result = std::expected<std::optional<std::string>, StoreError>;
  return call_service<Result>(
      std::string(service), std::string(entry),
      [](GHashTable* attrs, GAsyncReadyCallback done, gpointer data) {
        secret_password_lookupv(schema(), attrs, nullptr, done, data);
      },
      [](GAsyncResult* result) -> Result {
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_finish(result, &error);
        if (error != nullptr) {
          if (value != nullptr) secret_value_unref(value);
          return std::unexpected(take_error(error));
        }
        if (value == nullptr) return std::optional<std::string>{};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::optional<std::string> secret(std::in_place, bytes, length);
        secret_value_unref(value);  // the service's copy lives in non-pageable memory and is wiped
        return secret;
      });
}

std::expected<void, StoreError> SecretServiceStore::write(std::string_view service,
                                                          std::string_view entry,
                                                          std::string_view secret) {
  if (!valid_name(service) || !valid_name(entry)) return std::unexpected(StoreError::Failed);
  const std::string s(service), e(entry);
  const std::string label = e + " (" + s + ")";
  return call_service<std::expected<void, StoreError>>(
      s, e,
      [&](GHashTable* attrs, GAsyncReadyCallback done, gpointer data) {
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                              "application/octet-stream");
        // Storing with the same attributes replaces the earlier item.
        secret_password_storev_binary(schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                      value, nullptr, done, data);
        secret_value_unref(value);
      },
      [](GAsyncResult* result) {
        GError* error = nullptr;
        const gboolean ok = secret_password_store_finish(result, &error);
        return yes_or(ok, error, StoreError::Failed);
      });
}

std::expected<void, StoreError> SecretServiceStore::remove(std::string_view service,
                                                           std::string_view entry) {
  if (!valid_name(service) || !valid_name(entry)) return std::unexpected(StoreError::Failed);
  return call_service<std::expected<void, StoreError>>(
      std::string(service), std::string(entry),
      [](GHashTable* attrs, GAsyncReadyCallback done, gpointer data) {
        secret_password_clearv(schema(), attrs, nullptr, done, data);
      },
      [](GAsyncResult* result) {
        GError* error = nullptr;
        const gboolean removed = secret_password_clear_finish(result, &error);
        return yes_or(removed, error, StoreError::NotFound);
      });
}

}  // namespace lh::platform
