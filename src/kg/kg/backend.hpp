#pragma once
// Where this process keeps the knowledge graph: the slot of the code-graph
// service's client (installed once, when the service answers; from then on
// every project's store is opened through it), the hold while the
// background loops make that switch themselves, the start-up decision that
// openers wait for while it is pending, and the graph worker's queue and
// slot.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result/result.hpp"

namespace rez::zavava {
struct ZavavaClient;
}

namespace rez::kg {

// The installed client, if any (read under the slot's reader lock).
std::shared_ptr<zavava::ZavavaClient> zavava_client();
// Installs the client unless one is installed already (then false, and the
// given one is dropped); runs the follow-up work under the same lock.
bool install_zavava(std::shared_ptr<zavava::ZavavaClient> client);
// What to do right after a client is installed (dropping cached handles of
// projects opened on the older stores); one hook, the last set wins. It runs
// under the slot's write lock, so it must not ask the slot itself.
void on_zavava_installed(std::function<void()> follow_up);

// The hold on the switch to the code-graph service: set by the loop
// starter before it starts the loops (the `zavava` loop then makes the
// switch itself, so openers elsewhere do not). Released, the hold wakes
// every waiter on its wake count.
void set_hold();
bool is_held();
void release_hold();
// How often the hold was released; a waiter reads it, checks its
// condition, then waits for it to move past what it read (or `limit`) and
// so never misses a release. True when it moved.
std::uint64_t hold_wakes();
bool wait_hold_wake(std::uint64_t seen, std::chrono::milliseconds limit);

// Entries waiting for the graph's worker, in the order queued; taking them
// moves every one out.
void queue_entry(std::string entry);
std::vector<std::string> take_queued();
// The worker slot: `start` is run (and the slot counted as taken) when the
// slot is neither closed nor taken, answering true; else it is dropped
// unrun and the answer is false. A closed slot takes no worker again.
bool ensure_worker(const std::function<void()>& start);
void close_worker_slot();

// The start-up decision: pending from `arm_decision` until `mark_decided`.
void arm_decision();
void mark_decided();
// Waits while the decision is pending, at most `limit`: "the graph daemon
// is not running: it is starting; ask again in a few seconds" when it still
// is.
Status wait_started(std::chrono::milliseconds limit);

// Tests only: an empty slot, no decision pending, no hold, an empty queue
// and an open worker slot.
void reset_backend_for_tests();

}  // namespace rez::kg
