// The credential store against a real Secret Service (a throwaway gnome-keyring in a private
// D-Bus session, see with_secret_service.sh), and the file revealer against a stand-in file
// manager on that session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/bus_stand_in.h"
#include "platform/file_revealer.h"
#include "platform/secret_store.h"

namespace {

namespace fs = std::filesystem;
using lh::platform::SecretServiceStore;
using lh::platform::StoreError;

constexpr const char* kService = "lanternhook.desktop.dev:localhost";

// A read as text: "absent", "value <secret>" or "error <code>".
std::string shown(const std::expected<std::optional<std::string>, StoreError>& read) {
  // The error is shown as its numeric enum value.
  if (!read) return "error " + std::to_string(static_cast<int>(read.error()));
  if (!*read) return "absent";
  return "value " + **read;
}

TEST(SecretServiceStore, StoresReadsReplacesAndDeletesAnEntry) {
  SecretServiceStore store;
  // A fresh keyring is expected, so the entry starts absent.
  ASSERT_EQ(shown(store.read(kService, "em_session")), "absent");

  ASSERT_TRUE(store.write(kService, "em_session", "first-session-value").has_value());
  EXPECT_EQ(shown(store.read(kService, "em_session")),
            "value " + std::string("first-session-value"));

  // A second write replaces the value instead of adding an item.
  ASSERT_TRUE(store.write(kService, "em_session", "second-session-value").has_value());
  EXPECT_EQ(shown(store.read(kService, "em_session")),
            "value " + std::string("second-session-value"));

  ASSERT_TRUE(store.remove(kService, "em_session").has_value());
  EXPECT_EQ(shown(store.read(kService, "em_session")), "absent");
  // Removing an absent entry reports NotFound, not success.
  auto again = store.remove(kService, "em_session");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), StoreError::NotFound);
}

// Page commands read the store from many threads at once, each of which may end right after: every
// caller gets its own entry's answer, and the store serves callers of threads that have ended.
TEST(SecretServiceStore, ManyThreadsAtOnceEachGetTheirOwnEntry) {
  SecretServiceStore store;
  // Each of the 48 threads uses its own entry.
  constexpr int kThreads = 48;
  // Round 2 runs on new threads after those of round 1 have ended. Its values differ: for i = 3,
  // round 1 writes secret-3 and round 2 writes secret-6.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        const std::string entry = "entry-" + std::to_string(i);
        const std::string value = "secret-" + std::to_string(i * round);
        // A failed write leaves seen[i] empty, and a failed removal appends " kept". Either case
        // fails the comparison below.
        if (!store.write(kService, entry, value)) return;
        seen[static_cast<std::size_t>(i)] = shown(store.read(kService, entry));
        if (!store.remove(kService, entry)) seen[static_cast<std::size_t>(i)] += " kept";
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i)
      EXPECT_EQ(seen[static_cast<std::size_t>(i)], "value secret-" + std::to_string(i * round))
          << "entry-" << i;
  }
  // Every entry was removed, and entry-0 stands as a sample.
  EXPECT_EQ(shown(store.read(kService, "entry-0")), "absent");
}

TEST(SecretServiceStore, EntriesAreKeptApartByServiceAndEntry) {
  SecretServiceStore store;
  ASSERT_TRUE(store.write(kService, "mcp_bearer", "bearer-a").has_value());
  ASSERT_TRUE(store.write(kService, "paired_session_v1", "{\"token\":\"t\"}").has_value());
  ASSERT_TRUE(
      store.write("lanternhook.desktop.dev:other.test", "mcp_bearer", "bearer-b").has_value());
  EXPECT_EQ(shown(store.read(kService, "mcp_bearer")), "value " + std::string("bearer-a"));
  EXPECT_EQ(shown(store.read(kService, "paired_session_v1")),
            "value " + std::string("{\"token\":\"t\"}"));
  EXPECT_EQ(shown(store.read("lanternhook.desktop.dev:other.test", "mcp_bearer")),
            "value " + std::string("bearer-b"));

  // Removal touches only the exact service and entry pair.
  ASSERT_TRUE(store.remove(kService, "mcp_bearer").has_value());
  EXPECT_EQ(shown(store.read("lanternhook.desktop.dev:other.test", "mcp_bearer")),
            "value " + std::string("bearer-b"));
  EXPECT_EQ(shown(store.read(kService, "paired_session_v1")),
            "value " + std::string("{\"token\":\"t\"}"));
}

TEST(SecretServiceStore, SecretsAreKeptByteForByte) {
  SecretServiceStore store;
  // The explicit length 8 keeps the embedded NUL and the bytes after it.
  const std::string binary("a\0b\xff\xfe\n\"z", 8);
  ASSERT_TRUE(store.write(kService, "binary", binary).has_value());
  EXPECT_EQ(shown(store.read(kService, "binary")), "value " + std::string(binary));
  // A 64 KiB value must also come back whole.
  const std::string large(64 * 1024, 'k');
  ASSERT_TRUE(store.write(kService, "large", large).has_value());
  EXPECT_EQ(shown(store.read(kService, "large")), "value " + std::string(large));
}

TEST(SecretServiceStore, NamesTheProtocolCannotCarryFail) {
  SecretServiceStore store;
  // The explicit length 10 keeps the NUL. "bad\xff" is not valid UTF-8. D-Bus strings can carry
  // neither, so write and read must fail as Failed, not NotFound.
  const std::string with_nul("em\0session", 10);
  for (const std::string& entry : {with_nul, std::string("bad\xff")}) {
    auto write = store.write(kService, entry, "x");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error(), StoreError::Failed);
    auto read = store.read(kService, entry);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), StoreError::Failed);
  }
  // The truncated name was not written in its place.
  EXPECT_EQ(shown(store.read(kService, "em")), "absent");
}

// The store's item is checked with libsecret directly, bypassing SecretServiceStore.
TEST(SecretServiceStore, ItemsLiveInTheDefaultCollectionUnderTheSchema) {
  SecretServiceStore store;
  ASSERT_TRUE(store.write(kService, "em_session", "collection-check").has_value());

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  // LOAD_ITEMS makes get_items return the collection's items.
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_LOAD_ITEMS, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "");
  int matches = 0;
  GList* items = secret_collection_get_items(collection);
  for (GList* l = items; l != nullptr; l = l->next) {
    // get_attributes returns a new reference, hence the unref below.
    GHashTable* attrs = secret_item_get_attributes(SECRET_ITEM(l->data));
    auto get = [&](const char* key) {
      auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, key));
      return std::string(v ? v : "");
    };
    // Exactly one matching item means a write creates one item. It must carry the store's schema
    // name as libsecret's xdg:schema attribute.
    if (get("service") == kService && get("entry") == "em_session") {
      ++matches;
      EXPECT_EQ(get("xdg:schema"), lh::platform::kSecretSchemaName);
    }
    g_hash_table_unref(attrs);
  }
  // Frees the list and unrefs each item it holds.
  g_list_free_full(items, g_object_unref);
  g_object_unref(collection);
  g_object_unref(service);
  EXPECT_EQ(matches, 1);
}

TEST(SecretServiceStore, NothingReachesTheDiskInTheClear) {
  // The wrapper script names the sandbox directory.
  const char* sandbox = std::getenv("LH_TEST_SANDBOX");
  ASSERT_NE(sandbox, nullptr) << "run through with_secret_service.sh";
  SecretServiceStore store;
  const std::string secret = "plain-text-canary-7d1f0c2a";
  ASSERT_TRUE(store.write(kService, "canary", secret).has_value());
  ASSERT_EQ(shown(store.read(kService, "canary")), "value " + std::string(secret));
  std::size_t files = 0;
  // Every regular file is searched for the secret's bytes. files > 0 shows that the search saw
  // something.
  for (const auto& f : fs::recursive_directory_iterator(sandbox)) {
    if (!f.is_regular_file()) continue;
    ++files;
    std::ifstream in(f.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find(secret), std::string::npos) << f.path();
  }
  EXPECT_GT(files, 0u);  // the keyring file itself is there
}

// Owns org.freedesktop.FileManager1 on its own connection and records ShowItems calls.
class FakeFileManager {
 public:
  // Blocks until the thread has tried to own the name, so owns_name() is settled before the test
  // reads it.
  FakeFileManager() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeFileManager() {
    // run() then closes its connection and frees its context before join returns.
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_name() const { return owned_; }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // "(as&s)" gives an iterator over the URIs and borrows the startup id. Every method gets an
  // empty reply, so no caller is left waiting.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* fake = static_cast<FakeFileManager*>(self);
    if (std::string(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const char* startup = nullptr;
      g_variant_get(params, "(as&s)", &uris, &startup);
      const char* uri = nullptr;
      std::lock_guard lock(fake->mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) fake->shown_.emplace_back(uri);
      g_variant_iter_free(uris);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // A private context is made thread-default, so the connection's calls dispatch on this thread's
  // loop and not the test's. loop_ is set before ready_, so the destructor always finds it.
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = lh::test_support::connect_to_session_bus();
    // Static, because the registration keeps a pointer to the vtable.
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
    const bool owned =
        bus != nullptr &&
        lh::test_support::serve_on_bus(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
            "</method></interface></node>",
            &vtable, this);
    {
      std::lock_guard lock(mutex_);
      owned_ = owned;
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool owned_ = false;
  std::mutex mutex_;  // guards ready_ and shown_; leaf lock
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::vector<std::string> shown_;
};

TEST(FileRevealer, AsksTheFileManagerToShowTheFile) {
  FakeFileManager manager;
  ASSERT_TRUE(manager.owns_name());
  lh::platform::RecordingUrlOpener folders;
  lh::platform::SystemFileRevealer revealer(folders);
  ASSERT_TRUE(revealer.reveal("/home/u/Downloads/report 1.pdf").has_value());
  // The space is percent-encoded in the file URI.
  EXPECT_EQ(manager.shown(), (std::vector<std::string>{"file:///home/u/Downloads/report%201.pdf"}));
  // When the file manager answers, no folder is opened.
  EXPECT_TRUE(folders.opened().empty());
}

TEST(FileRevealer, WithoutAFileManagerOpensTheFolder) {
  lh::platform::RecordingUrlOpener folders;
  // No FakeFileManager is alive, so the revealer opens the file's parent directory as a file URI
  // instead.
  lh::platform::SystemFileRevealer revealer(folders);
  ASSERT_TRUE(revealer.reveal("/home/u/Downloads/report.pdf").has_value());
  EXPECT_EQ(folders.opened(), (std::vector<std::string>{"file:///home/u/Downloads"}));
}

}  // namespace
