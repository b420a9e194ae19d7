#pragma once
// A set of texts that many threads add to and look up, each call under the
// set's own lock.
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace rez::text {

class TextSet {
 public:
  void insert(std::string_view t) {
    std::lock_guard lk(mu_);
    texts_.emplace(t);
  }
  bool contains(std::string_view t) const {
    std::lock_guard lk(mu_);
    return texts_.find(t) != texts_.end();
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> texts_;
};

}  // namespace rez::text
