/*
 * Hands out permits in arrival order: take() draws a ticket and sleeps until its turn and a free
 * permit come together, and the Slot's destructor returns the permit through give_back(). One
 * mutex guards all the counters.
 */
#include "ui/mdx_convert/slots.hpp"

namespace rez::mdx_convert {

std::optional<Slots::Slot> Slots::take() {
  std::unique_lock lk(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lk, [&] { return shut_ || (serving_ == ticket && free_ > 0); });
  if (shut_) return std::nullopt;
  ++serving_;
  --free_;
  ++in_use_;
  // The turn has moved on, so the next ticket must be woken: it may find a permit still free.
  // Waking just one thread could pick a ticket whose turn has not come.
  cv_.notify_all();
  return Slot(this);
}

void Slots::shut() {
  std::lock_guard lk(mu_);
  shut_ = true;
  cv_.notify_all();
}

std::size_t Slots::in_use() const {
  std::lock_guard lk(mu_);
  return in_use_;
}

void Slots::give_back() {
  std::lock_guard lk(mu_);
  ++free_;
  --in_use_;
  cv_.notify_all();
}

Slots& convert_slots() {
  static Slots slots(2);
  return slots;
}

}  // namespace rez::mdx_convert
