#pragma once
// The answers' wake-up: a change notice per answers file. A wait subscribes
// before it reads, so an answer stored between its read and its wait still
// wakes it; storing an answer gives every subscription of that file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "control/api/key_wakes.hpp"

namespace rez::mdx_answers {

using WakeSubscription = api::KeyedWakes::Subscription;
WakeSubscription subscribe_wake(const std::string& key);
void unsubscribe_wake(const std::string& key, std::uint64_t id);
// Gives every subscription of the key (the answers file's path).
void wake_waiters(const std::string& key);
// Gives every subscription of a key below the folder (a moved folder of
// answers files).
void wake_below(const std::string& folder);
// How many subscriptions are held now.
std::size_t wake_subscriptions();

}  // namespace rez::mdx_answers
