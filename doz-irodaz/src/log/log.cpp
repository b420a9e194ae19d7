/*
 * Builds a log line as JSON text and writes it to descriptor 2 in a loop under one lock, shared by
 * all callers in the process.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/json/write.hpp"
#include "base/time/time.hpp"

namespace rez::zavava_log {

std::string line(std::string_view level, std::string_view msg, json::Object fields) {
  json::Object o;
  o.push_back("ts", time::now_rfc3339());
  o.push_back("level", std::string(level));
  o.push_back("msg", std::string(msg));
  // set keeps the place of a name already there, so the first three members stay in front.
  for (auto& [k, v] : fields.members()) o.set(k, std::move(v));
  return json::write(json::Value(std::move(o)));
}

void log(std::string_view level, std::string_view msg, json::Object fields) {
  std::string text = line(level, msg, std::move(fields));
  text.push_back('\n');
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Gives up on the rest of the line: a log that cannot be written has nowhere to report it.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace rez::zavava_log
