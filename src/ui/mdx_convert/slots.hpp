#pragma once
// The conversion slots: at most two conversions at a time, process-wide;
// later requests wait in order, and once shut the pool refuses every taker.
// (The check route's slots are the same kind; the two become one type.)
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace rez::mdx_convert {

class Slots {
 public:
  explicit Slots(std::size_t permits) : free_(permits) {}

  // One permit, given back when the slot goes.
  class Slot {
   public:
    explicit Slot(Slots* of) : of_(of) {}
    Slot(Slot&& o) noexcept : of_(o.of_) { o.of_ = nullptr; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (of_) of_->give_back();
    }

   private:
    Slots* of_;
  };

  // Waits for a permit, in arrival order; none once the pool is shut.
  std::optional<Slot> take();
  // Refuses every taker from now on, those waiting too.
  void shut();
  std::size_t in_use() const;

 private:
  void give_back();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;
  std::size_t in_use_ = 0;
  std::uint64_t next_ticket_ = 0;  // the next arrival's number
  std::uint64_t serving_ = 0;      // the arrival whose turn it is
  bool shut_ = false;
};

// The converter's two slots.
Slots& convert_slots();

}  // namespace rez::mdx_convert
