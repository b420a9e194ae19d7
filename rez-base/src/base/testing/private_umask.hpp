#pragma once
// While it lives, folders and files are made for their owner alone (umask
// 077), as a service makes its service folder and its port and token files:
// a test that stands in for a service writes them so, or they are not
// trusted.
#include <sys/stat.h>

namespace rez::testing {

class PrivateUmask {
 public:
  PrivateUmask() : previous_(::umask(077)) {}
  ~PrivateUmask() { ::umask(previous_); }
  PrivateUmask(const PrivateUmask&) = delete;
  PrivateUmask& operator=(const PrivateUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace rez::testing
