#pragma once
// The operating system's credential store, addressed by service name and entry name.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lh::platform {

enum class StoreError {
  Unavailable,  // the store cannot be opened at all
  NotFound,     // delete of an entry that does not exist
  Failed,       // the store answered, but the operation failed
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Nothing stored, or an entry that exists but cannot be read, gives an empty optional.
  virtual std::expected<std::optional<std::string>, StoreError> read(std::string_view service,
                                                                     std::string_view entry) = 0;
  virtual std::expected<void, StoreError> write(std::string_view service, std::string_view entry,
                                                std::string_view secret) = 0;
  // Deleting a missing entry fails with NotFound.
  virtual std::expected<void, StoreError> remove(std::string_view service,
                                                 std::string_view entry) = 0;
};

// In-memory store for tests, with failure injection per operation. Thread-safe.
class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Op { Read, Write, Remove };

  std::expected<std::optional<std::string>, StoreError> read(std::string_view service,
                                                             std::string_view entry) override {
    std::lock_guard lock(mutex_);
    if (auto e = injected(Op::Read)) return std::unexpected(*e);
    auto it = entries_.find(key(service, entry));
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  std::expected<void, StoreError> write(std::string_view service, std::string_view entry,
                                        std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (auto e = injected(Op::Write)) return std::unexpected(*e);
    entries_[key(service, entry)] = std::string(secret);
    return {};
  }
  std::expected<void, StoreError> remove(std::string_view service,
                                         std::string_view entry) override {
    std::lock_guard lock(mutex_);
    if (auto e = injected(Op::Remove)) return std::unexpected(*e);
    if (entries_.erase(key(service, entry)) == 0) return std::unexpected(StoreError::NotFound);
    return {};
  }

  // Makes every later call of `op` fail with `error` (nullopt clears it).
  void fail(Op op, std::optional<StoreError> error) {
    std::lock_guard lock(mutex_);
    failures_[op] = error;
  }
  // Test view of one entry, bypassing injected failures.
  std::optional<std::string> peek(std::string_view service, std::string_view entry) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(service, entry));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view s, std::string_view e) {
    return {std::string(s), std::string(e)};
  }
  std::optional<StoreError> injected(Op op) const {
    auto it = failures_.find(op);
    return it == failures_.end() ? std::nullopt : it->second;
  }

  mutable std::mutex mutex_;  // guards entries_ and failures_; leaf lock
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::map<Op, std::optional<StoreError>> failures_;
};

}  // namespace lh::platform
