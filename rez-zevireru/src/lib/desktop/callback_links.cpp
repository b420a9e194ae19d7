/*
 * Passes a callback on once although a start delivers it twice: on_new_urls hands its URLs out and
 * remembers them, and on_received takes that memory and holds back a callback found in it.
 */
#include "lib/desktop/callback_links.hpp"

#include <algorithm>

#include "base/text/text.hpp"

namespace rez::desktop {

std::vector<std::string> CallbackLinks::on_new_urls(const json::Value& payload) {
  std::vector<std::string> out;
  if (!payload.is_array()) return out;
  for (const auto& v : payload.as_array()) {
    // One element that is no string voids the whole list, and nothing of it is remembered.
    if (!v.is_string()) return {};
    out.push_back(v.as_string());
  }
  std::lock_guard lock(m_);
  from_this_start_.insert(from_this_start_.end(), out.begin(), out.end());
  return out;
}

std::optional<std::string> CallbackLinks::on_received(const json::Value& payload) {
  std::vector<std::string> handed;
  {
    std::lock_guard lock(m_);
    // Emptied before the payload is checked, so even a malformed argument list ends its start and
    // cannot hold back the next start's callback.
    handed.swap(from_this_start_);
  }
  if (!payload.is_array()) return std::nullopt;
  for (const auto& v : payload.as_array()) {
    if (!v.is_string()) return std::nullopt;
  }
  for (const auto& v : payload.as_array()) {
    const std::string& arg = v.as_string();
    if (text::char_count(arg) < 32 || !arg.starts_with(kCallbackPrefix)) continue;
    // Ends the search: a later callback in the same list is not tried.
    if (std::find(handed.begin(), handed.end(), arg) != handed.end()) return std::nullopt;
    return arg;
  }
  return std::nullopt;
}

}  // namespace rez::desktop
