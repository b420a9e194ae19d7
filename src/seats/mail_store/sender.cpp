#include "seats/mail_store/sender.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "governance/seat_grants/caller.hpp"
#include "base/text/text.hpp"
#include "net/http/http.hpp"
#include "service/logs/logs.hpp"

namespace rez::agent_mail {

namespace {

using namespace std::chrono_literals;

// The warnings of grant requests that named another sender, by pair.
struct Warned {
  std::mutex m;
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> last;
};
Warned& warned() {
  static auto* w = new Warned();
  return *w;
}

void warn_claim(const std::string& grant, const std::string& claimed) {
  const auto now = std::chrono::steady_clock::now();
  {
    auto& w = warned();
    std::lock_guard lk(w.m);
    const auto key = std::make_pair(grant, claimed);
    auto it = w.last.find(key);
    // Once a minute for each pair: again when its last warning is more than
    // 59 seconds old; past 256 pairs the map starts empty again.
    if (it != w.last.end() && now - it->second <= 59s) return;
    if (it == w.last.end() && w.last.size() > 256) w.last.clear();
    w.last[key] = now;
  }
  logs::warn("agent-mail", "a request under the grant of '" + grant + "' named '" + claimed +
                               "' as its sender; it is '" + grant + "'");
}

}  // namespace

std::optional<std::string> header_agent(const http::Headers& headers) { return seat_grants::header_seat(headers); }

std::optional<std::string> resolve_sender(const http::Headers& headers, std::optional<std::string_view> body_name,
                                          const std::optional<std::string>& grant) {
  std::optional<std::string> claimed = header_agent(headers);
  if (!claimed && body_name) {
    auto t = text::trim(*body_name);
    if (!t.empty()) {
      // The body's name passes the same checks as the header's.
      http::Headers named;
      named.add("x-rez-agent", std::string(t));
      claimed = header_agent(named);
    }
  }
  if (grant) {
    if (claimed && *claimed != *grant) warn_claim(*grant, *claimed);
    return grant;
  }
  return claimed;
}

std::optional<std::string> resolve_sender(const http::Headers& headers, std::optional<std::string_view> body_name) {
  return resolve_sender(headers, body_name, seat_grants::grant_address());
}

Result<std::string> require_sender(const http::Headers& headers, std::optional<std::string_view> body_name) {
  auto s = resolve_sender(headers, body_name);
  if (!s) return fail("who is this? Run it from an agent REZ started (its name rides every call), or pass `worker`");
  return std::move(*s);
}

}  // namespace rez::agent_mail
