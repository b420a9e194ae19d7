#pragma once
// Which deep links reach the sign-in's callback handler. A second start of
// the program hands its command line over twice: its URLs as
// "deep-link://new-url", then the whole argument list as
// "deep-link-received". A callback URL must reach the handler once, or a
// second exchange of the same code fails after the first succeeded.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace rez::desktop {

inline constexpr std::string_view kCallbackPrefix = "app.mossgate.rez://auth/callback";

class CallbackLinks {
 public:
  // "deep-link://new-url": its payload is a list of URLs; all of them go to
  // the handler, in order. A payload that is no such list gives none.
  std::vector<std::string> on_new_urls(const json::Value& payload);
  // "deep-link-received": its payload is the argument list of a second
  // start; the first argument of at least 32 characters that begins with
  // the callback address goes to the handler, unless "deep-link://new-url"
  // already handed it over from that start.
  std::optional<std::string> on_received(const json::Value& payload);

 private:
  std::mutex m_;
  // URLs handed over since the last "deep-link-received": those of the
  // start whose argument list comes next.
  std::vector<std::string> from_this_start_;
};

}  // namespace rez::desktop
