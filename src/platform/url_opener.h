#pragma once
// Opening a URL in the user's default handler (the system browser for web links).
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lh::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands `url` to the system; the error is a short reason for the log, not a user sentence.
  virtual std::expected<void, std::string> open(std::string_view url) = 0;
};

// Starts `launcher url` (default xdg-open) as a detached process, argv only: no shell sees the
// URL. A URL that is empty, holds NUL or starts with "-" (it would read as an option) is refused.
class SystemUrlOpener final : public UrlOpener {
 public:
  explicit SystemUrlOpener(std::string launcher = "xdg-open") : launcher_(std::move(launcher)) {}
  std::expected<void, std::string> open(std::string_view url) override;

 private:
  std::string launcher_;
};

// Starts `argv` (argv[0] looked up in PATH) without waiting for it; it is reaped by the system and
// runs with the soft limit of open files the program was started with.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// Test double: records every URL; open() can be made to fail. Thread-safe.
class RecordingUrlOpener final : public UrlOpener {
 public:
  std::expected<void, std::string> open(std::string_view url) override {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    opened_.emplace_back(url);
    return {};
  }
  // Later calls fail with `reason` (nullopt: succeed again).
  void fail_with(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(reason);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;  // guards opened_ and failure_; leaf lock
  std::vector<std::string> opened_;
  std::optional<std::string> failure_;
};

}  // namespace lh::platform
