#pragma once
// An environment variable set (or unset, given none) for the life of the
// value, then put back as it was.
#include <cstdlib>
#include <optional>
#include <string>

#include "base/env/env.hpp"

namespace rez::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* o = std::getenv(name_.c_str())) old_ = o;
    if (value)
      env::set_process(name_, *value);
    else
      env::unset_process(name_);
  }
  ~ScopedEnv() {
    if (old_)
      env::set_process(name_, *old_);
    else
      env::unset_process(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace rez::testing
