#pragma once
// Where this process keeps the knowledge graph: the slot of the code-graph
// service's client (installed once, when the service answers; from then on
// every project's store is opened through it), whether the background
// loops make that switch themselves, and the start-up decision that
// openers wait for while it is pending.
#include <chrono>
#include <functional>
#include <memory>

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

// Set by the loop starter before it starts the loops; never cleared.
void set_loops_own_switch();
bool loops_own_switch();

// The start-up decision: pending from `arm_decision` until `mark_decided`.
void arm_decision();
void mark_decided();
// Waits while the decision is pending, at most `limit`: "the graph daemon
// is not running: it is starting; ask again in a few seconds" when it still
// is.
Status wait_started(std::chrono::milliseconds limit);

// Tests only: an empty slot, no decision pending, the loops' flag cleared.
void reset_backend_for_tests();

}  // namespace rez::kg
