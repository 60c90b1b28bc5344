#pragma once
// Showing a file (a finished download) in the user's file manager.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/url_opener.h"

namespace lh::platform {

class FileRevealer {
 public:
  virtual ~FileRevealer() = default;
  // Shows `file` selected in a file manager window; the error is a short reason for the log.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& file) = 0;
};

// Asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems on the session bus);
// when that fails, opens the containing folder through `folder_opener`. `file` must be absolute.
class SystemFileRevealer final : public FileRevealer {
 public:
  // `timeout_ms` bounds the D-Bus call, which may have to start the file manager first.
  explicit SystemFileRevealer(UrlOpener& folder_opener, int timeout_ms = 10000)
      : folder_opener_(folder_opener), timeout_ms_(timeout_ms) {}
  std::expected<void, std::string> reveal(const std::filesystem::path& file) override;

 private:
  UrlOpener& folder_opener_;
  int timeout_ms_;
};

// "file://" URI of an absolute path, percent-encoded; nothing for a relative path.
std::optional<std::string> file_uri(const std::filesystem::path& path);

// Test double: records every file; reveal() can be made to fail. Thread-safe.
class RecordingFileRevealer final : public FileRevealer {
 public:
  std::expected<void, std::string> reveal(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(*failure_);
    revealed_.push_back(file);
    return {};
  }
  void fail_with(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(reason);
  }
  std::vector<std::filesystem::path> revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
  }

 private:
  mutable std::mutex mutex_;  // guards revealed_ and failure_; leaf lock
  std::vector<std::filesystem::path> revealed_;
  std::optional<std::string> failure_;
};

}  // namespace lh::platform
