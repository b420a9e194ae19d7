/*
 * Bounds how many jobs run at once. take blocks until a permit is free and hands out a Slot whose
 * destructor returns it; after close, or once stopped_ says so, take gives nothing instead. used_
 * and closed_ change only under mu_.
 */
#include "ui/mdx_check/slots.hpp"

#include <utility>

#include "service/runtime/runtime.hpp"

namespace rez::mdx_check {

Slots::Slots(std::size_t permits, std::function<bool()> stopped) : permits_(permits), stopped_(std::move(stopped)) {
  if (!stopped_) stopped_ = [] { return runtime::global().stop_signal().is_set(); };
}

Slots::Slot::~Slot() {
  if (of_) of_->give_back();
}

bool Slots::stopping() const { return closed_ || stopped_(); }

std::optional<Slots::Slot> Slots::take() {
  std::unique_lock lk(mu_);
  while (true) {
    if (stopping()) return std::nullopt;
    if (used_ < permits_) {
      ++used_;
      return Slot(this);
    }
    // Timed because nothing here notifies cv_ when stopped_ turns true.
    cv_.wait_for(lk, kSlotStopLook);
  }
}

void Slots::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::size_t Slots::in_use() const {
  std::lock_guard lk(mu_);
  return used_;
}

void Slots::give_back() {
  {
    std::lock_guard lk(mu_);
    --used_;
  }
  cv_.notify_one();
}

Slots& check_slots() {
  static Slots slots(2);
  return slots;
}

Slots& convert_slots() {
  static Slots slots(2);
  return slots;
}

}  // namespace rez::mdx_check
