#pragma once
// Wake-ups keyed by a name (an answers file's path, a question's key): an
// awaitable handler subscribes before it reads, so a change between its
// read and its wait still wakes it; the change gives every subscription of
// its key once.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "control/api/adapter.hpp"

namespace rez::api {

class KeyedWakes {
 public:
  struct Subscription {
    std::uint64_t id = 0;
    Later<bool> later;
  };

  Subscription subscribe(const std::string& key);
  void unsubscribe(const std::string& key, std::uint64_t id);
  // Gives every subscription of the key.
  void wake(const std::string& key);
  // Gives every subscription of a key below the folder ("a/b" wakes "a/b/c").
  void wake_below(const std::string& folder);
  // How many subscriptions are held now.
  std::size_t count() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Subscription>> subs_;
  std::uint64_t next_ = 0;
  std::size_t count_ = 0;
};

}  // namespace rez::api
