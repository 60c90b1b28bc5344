#pragma once
// A mutex that can be poisoned: a guarded section left by an exception marks it poisoned for good, as
// the account and site records require ("a poisoned lock stays poisoned for the life of the process").
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace lh::framework {

template <class T>
class Poisonable {
 public:
  template <class... Args>
  explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Whether the lock was already poisoned when this guard took it.
    bool poisoned() const { return was_poisoned_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable* owner)
        : owner_(owner), uncaught_(std::uncaught_exceptions()),
          was_poisoned_(owner->poisoned_.load()) {}
    Poisonable* owner_;
    int uncaught_;
    bool was_poisoned_ = false;
  };

  // Takes the lock whether or not it is poisoned (for records "used even when poisoned").
  Guard lock() {
    mutex_.lock();
    return Guard(this);
  }
  // Takes the lock, or gives nothing (and holds nothing) when it is poisoned.
  std::optional<Guard> lock_unpoisoned() {
    Guard guard = lock();
    if (guard.poisoned()) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }
  bool is_poisoned() const { return poisoned_.load(); }
  // For tests and for code that detects a broken invariant without throwing.
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

struct Unit {};
// A lock that guards no data of its own (SESSION_LOCK, SITE_WINDOW_LOCK).
using PoisonableMutex = Poisonable<Unit>;

}  // namespace lh::framework
