/*
 * Hands out a limited number of slots in arrival order: acquire() takes a ticket and sleeps until
 * that ticket is served and a slot is free, and release() wakes the sleepers.
 */
#include "kg/kg_jobs/slots.hpp"

#include "base/env/env.hpp"

namespace rez::kg_jobs {

std::size_t max_jobs() { return static_cast<std::size_t>(env::count("REZ_KG_JOBS").value_or(2)); }

JobSlots::Permit JobSlots::acquire() {
  std::unique_lock lock(mu_);
  const std::uint64_t mine = next_ticket_++;
  freed_.wait(lock, [&] { return free_ > 0 && serving_ == mine; });
  --free_;
  ++serving_;
  lock.unlock();
  freed_.notify_all();  // the next in line may find a slot too
  return Permit(*this);
}

bool JobSlots::try_acquire() {
  std::lock_guard lock(mu_);
  if (free_ == 0 || serving_ != next_ticket_) return false;  // none free, or others wait
  --free_;
  return true;
}

void JobSlots::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  // Waiters share one condition variable and only the one whose ticket is served may go on, so
  // waking a single thread could wake the wrong one.
  freed_.notify_all();
}

std::size_t JobSlots::free_now() {
  std::lock_guard lock(mu_);
  return free_;
}

JobSlots& job_slots() {
  static JobSlots slots(max_jobs());
  return slots;
}

}  // namespace rez::kg_jobs
