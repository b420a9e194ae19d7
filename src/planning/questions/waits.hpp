#pragma once
// The waits on questions: the calls of askers that wait for their answer
// (the answer route hands the answer to such a call instead of typing it),
// and the wake-ups a question's change notice gives the waits on its key.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "control/api/key_wakes.hpp"

namespace rez::questions {

// One asker's call waiting on a question's key, counted while it lives and
// its client is still there (`gone`, the transport's flag, may be null).
class WaitingCall {
 public:
  WaitingCall(std::string key, std::shared_ptr<const std::atomic<bool>> gone);
  ~WaitingCall();
  WaitingCall(const WaitingCall&) = delete;
  WaitingCall& operator=(const WaitingCall&) = delete;

 private:
  std::string key_;
  std::shared_ptr<const std::atomic<bool>> gone_;
};
// How many asker calls wait on the key now (0 when none); a call whose
// client has left counts for nothing, even before its wait notices.
std::size_t waiting_calls(const std::string& key);

// A wake-up for the next change notice of the key: given true by the
// notice. Register before reading, so a change between the read and the
// wait still wakes.
using Subscription = api::KeyedWakes::Subscription;
Subscription subscribe(const std::string& key);
void unsubscribe(const std::string& key, std::uint64_t id);
// Gives every subscription of the key (the change listener of the store).
void wake(const std::string& key);
// How many subscriptions are held now.
std::size_t subscriptions();

}  // namespace rez::questions
