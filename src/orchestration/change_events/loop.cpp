/*
 * Runs the coroutine that carries changes from the process bus to the queue of rule deliveries.
 * The bus callback only rings a shared event; the coroutine reads the notices after its cursor in
 * batches and hands each batch to a blocking job, which matches the entries against the cached
 * rules and enqueues the result. Waiting for that job before reading on keeps the batches
 * themselves in bus order.
 */
#include "orchestration/change_events/loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <mutex>

#include "orchestration/change_events/change_events.hpp"
#include "service/bus/bus.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::change_events {

namespace {

// The wake-up of the loop: the bus sets the current event after every
// publish; the loop takes a fresh one before it looks at the bus again.
struct BusWakeLoop {
  std::mutex m;
  std::shared_ptr<runtime::Event> event = std::make_shared<runtime::Event>();
  std::shared_ptr<runtime::Event> fresh() {
    std::lock_guard lk(m);
    event = std::make_shared<runtime::Event>();
    return event;
  }
  void ring() {
    std::shared_ptr<runtime::Event> e;
    {
      // Only the pointer is copied under the lock; set() runs after it is released, so whatever it
      // wakes does not wait on m.
      std::lock_guard lk(m);
      e = event;
    }
    e->set();
  }
};

}  // namespace

loops::Body change_loop(std::filesystem::path root) {
  return [root]() -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    start_dispatcher(root);
    auto& bus = bus::process_bus();
    auto wake = std::make_shared<BusWakeLoop>();
    const auto sub = bus.subscribe([wake](std::uint64_t) { wake->ring(); }, /*own=*/true);
    // The loop has no exit of its own, so the subscription ends when the coroutine frame is
    // destroyed or an exception leaves it.
    struct Unsubscribe {
      bus::ChangeBus& bus;
      std::uint64_t id;
      ~Unsubscribe() { bus.unsubscribe(id); }
    } unsubscribe{bus, sub};
    std::uint64_t cursor = bus.head();
    for (;;) {
      // Must come before events_since: a publish after that read rings this event, and an earlier
      // one is in the batch. In the other order a ring could land on the discarded event and be
      // noticed only after the one-second sleep.
      auto event = wake->fresh();
      auto since = bus.events_since(cursor, 256);
      if (std::holds_alternative<bus::Gap>(since)) {
        logs::warn("db-trigger",
                   "the change bus moved on faster than the rules were read: some events were not matched against them");
        cursor = bus.head();
        continue;
      }
      auto& batch = std::get<std::vector<bus::ChangeNotice>>(since);
      if (batch.empty()) {
        co_await (event->wait() || runtime::sleep_for(std::chrono::seconds(1)));
        continue;
      }
      // Read before the job below moves batch away.
      cursor = batch.back().seq;
      // One job per batch, entries in bus order, so rows queue in that order.
      auto job = [root, epoch = bus.epoch(), batch = std::move(batch)] {
        for (const auto& entry : batch) {
          const Rules rules = rules_cached(root);
          if (rules->empty()) continue;
          const ChangeEvent e = event_from_bus(epoch, entry);
          (void)enqueue(root, e, match_rules(*rules, e));
        }
      };
      co_await runtime::run_blocking(std::move(job));
    }
  };
}

}  // namespace rez::change_events
