/*
 * Forwards the answers' wake-up calls to one registry, created on first use and shared by the
 * whole process, so a wake reaches subscriptions made anywhere else in it.
 */
#include "artifacts/mdx_answers/wake.hpp"

namespace rez::mdx_answers {

namespace {

api::KeyedWakes& wakes() {
  static api::KeyedWakes w;
  return w;
}

}  // namespace

WakeSubscription subscribe_wake(const std::string& key) { return wakes().subscribe(key); }
void unsubscribe_wake(const std::string& key, std::uint64_t id) { wakes().unsubscribe(key, id); }
void wake_waiters(const std::string& key) { wakes().wake(key); }
void wake_below(const std::string& folder) { wakes().wake_below(folder); }
std::size_t wake_subscriptions() { return wakes().count(); }

}  // namespace rez::mdx_answers
