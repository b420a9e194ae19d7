#pragma once
// A value kept for a short while: a resolved connection (or its absence)
// read once and handed out until it is older than the keep time or emptied
// by a save or a removal. The lock is held only to look or to store, never
// while the value is read.
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace rez::hosting {

template <class T>
class ShortCache {
 public:
  explicit ShortCache(std::chrono::steady_clock::duration keep) : keep_(keep) {}
  // The kept value while it is fresh, else what `read` gives, then kept.
  template <class Read>
  T get(Read&& read) {
    const auto now = std::chrono::steady_clock::now();
    unsigned began = 0;
    {
      std::lock_guard lk(mu_);
      if (value_ && now - at_ < keep_) return *value_;
      began = generation_;
    }
    T fresh = read();
    std::lock_guard lk(mu_);
    // A read that began before a clear is not kept: the cleared state wins.
    if (generation_ == began) {
      value_ = fresh;
      at_ = now;
    }
    return fresh;
  }
  void clear() {
    std::lock_guard lk(mu_);
    value_.reset();
    ++generation_;
  }

 private:
  std::chrono::steady_clock::duration keep_;
  std::mutex mu_;
  std::optional<T> value_;
  std::chrono::steady_clock::time_point at_{};
  unsigned generation_ = 0;
};

}  // namespace rez::hosting
