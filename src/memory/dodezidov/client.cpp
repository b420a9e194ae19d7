// One HTTP call to the memory engine, and the daily cost gate.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "memory/dodezidov/dodezidov.hpp"
#include "memory/dodezidov/engine_http.hpp"

namespace rez::dodezidov {

namespace {

// 256 MiB, as 256 times 1048576 bytes.
constexpr std::size_t kAnswerLimitClient = 256u << 20;
// Ceilings, not fixed limits: send_to_engine lowers them when the thread's deadline is nearer.
constexpr std::chrono::milliseconds kConnectClient{3000}, kWholeClient{30000};

// The end of the engine calls of this thread's current work, if it has one.
thread_local std::optional<std::chrono::steady_clock::time_point> t_deadline_client;

// The cast matters: isalnum is undefined for a negative char, which a byte above 127 is where char
// is signed.
bool token_char_client(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The host of an http(s) base address, without port or brackets.
std::string host_of_client(std::string_view base) {
  auto at = base.find("://");
  std::string_view rest = at == std::string_view::npos ? base : base.substr(at + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto cred = rest.rfind('@'); cred != std::string_view::npos) rest = rest.substr(cred + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    // For "[::1]:18888" the bracket closes at 4, so 3 characters from 1 on give "::1". Without a
    // closing bracket the whole rest is taken.
    return text::ascii_lower(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return text::ascii_lower(rest.substr(0, rest.find(':')));
}

}  // namespace

std::string percent_encode(std::string_view s) {
  return text::percent_encode(s);
}

std::string with_query(std::string_view path, std::optional<std::string_view> query) {
  std::string out(path);
  if (query && !query->empty()) {
    out.push_back('?');
    out.append(*query);
  }
  return out;
}

std::string map_method(std::string_view method) {
  // Blanks and line breaks are no token characters, so a method cannot carry extra text into the
  // request line. Letter case is left as given.
  if (method.empty() || !std::all_of(method.begin(), method.end(), token_char_client)) return "GET";
  return std::string(method);
}

bool is_cost_gated(std::string_view method, std::string_view rest) {
  if (method != "POST") return false;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest == "reflect" || rest == "mental-models") return true;
  // "mental-models/m1/refresh" passes, and so does "mental-models/refresh" itself, where prefix
  // and suffix share one slash; that is the shortest text the size test admits.
  return rest.size() >= std::string_view("mental-models/refresh").size() && rest.starts_with("mental-models/") &&
         rest.ends_with("/refresh");
}

// Decides from the address alone, without a name lookup: https may go to other hosts, plain text
// only to localhost, ::1 or a dotted 127 address.
bool key_may_go_to(std::string_view base) {
  if (text::ascii_lower(base.substr(0, 8)) == "https://") return true;
  const std::string host = host_of_client(base);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted address.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  // Starting with "127." is not enough: "127.0.0.1.example.com" is a name somebody else may own
  // and stops at its first letter, while "127.1" fails the count of dots below.
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

std::optional<Reply> key_refusal(std::string_view base) {
  if (key_may_go_to(base)) return std::nullopt;
  return error_json(502, "could not reach the memory engine at " + std::string(base) +
                             ": the key is not sent in the clear to a host that is not this machine");
}

Reply unreachable(std::string_view base, std::string_view why) {
  return error_json(502, "could not reach the memory engine at " + std::string(base) + ": " + std::string(why));
}

// An answer that does not parse as JSON is wrapped, so a Reply still has a JSON body: the text no
// such thing becomes {"raw":"no such thing"}. Bytes that are not UTF-8 are replaced first, as a
// JSON string cannot hold them.
json::Value answer_body(const std::string& text) {
  if (auto v = json::parse(text)) return std::move(*v);
  json::Object o;
  o.push_back("raw", json::Value(text::lossy_utf8(text)));
  return json::Value(std::move(o));
}

// Checked before the narrowing cast, which would otherwise turn 65736 into a believable 200.
std::uint16_t answer_status(long status) {
  return status < 100 || status > 999 ? std::uint16_t(502) : static_cast<std::uint16_t>(status);
}

CallDeadline::CallDeadline(std::chrono::steady_clock::time_point until) : before_(t_deadline_client) {
  // An inner scope can shorten the time but not extend it: with 10 s left outside, asking for 30 s
  // still leaves 10. The object must end on the thread that made it, since the deadline is
  // thread-local.
  t_deadline_client = before_ ? std::min(*before_, until) : until;
}

CallDeadline::~CallDeadline() { t_deadline_client = before_; }

Result<daemon::HttpAnswer, Reply> send_to_engine(std::string_view base, daemon::HttpExchange x) {
  // Built once, at the first call, and shared by the threads; a call with less than the full 30 s
  // left gets a client of its own below.
  static const auto whole = daemon::HttpClient::make(kConnectClient, kWholeClient, kAnswerLimitClient,
                                                     daemon::TlsSettings{});
  std::optional<daemon::HttpClient> cut;
  if (t_deadline_client) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t_deadline_client -
                                                                            std::chrono::steady_clock::now());
    // The cast above drops fractions, so 0.4 ms left counts as nothing left and no client is made
    // with a limit of zero.
    if (left <= std::chrono::milliseconds(0))
      return std::unexpected(unreachable(base, "the time given to this request ran out before the call"));
    // With 2 s left both limits become 2 s; with 10 s left the connection keeps its 3 s and the
    // whole call gets 10; with 45 s left the shared client serves.
    if (left < kWholeClient)
      cut = daemon::HttpClient::make(std::min(kConnectClient, left), left, kAnswerLimitClient, daemon::TlsSettings{});
  }
  const auto& http = cut ? cut : whole;
  if (!http) return std::unexpected(error_json(500, "the memory engine's HTTP client could not be set up"));
  auto a = http->send(x);
  if (!a) return std::unexpected(unreachable(base, a.error().text));
  // Refused here because answer_body would otherwise wrap half a JSON document as raw text under a
  // status of success.
  if (!a->body_whole) return std::unexpected(unreachable(base, "its answer was cut off or too large"));
  return std::move(*a);
}

Reply call(std::string_view method, std::string_view path, const std::optional<json::Value>& body) {
  // The checks run from the cheapest on: no key gives the 412, a host the key may not go to gives
  // a 502, and only then is the header with the key built.
  auto key = tenant_key();
  if (!key) return not_configured();
  const std::string base = api_url();
  if (auto refused = key_refusal(base)) return *refused;
  daemon::HttpExchange x;
  x.method = map_method(method);
  x.url = base + std::string(path);
  x.headers = {{"Authorization", "Bearer " + *key}};
  if (body) {
    x.headers.emplace_back("Content-Type", "application/json");
    x.body = json::write(*body);
  }
  auto a = send_to_engine(base, std::move(x));
  if (!a) return std::move(a.error());
  return {answer_status(a->status), answer_body(a->body)};
}

fs::path cost_gate_path() { return paths::rez_config_dir() / "dodezidov-cost-gate.json"; }

// The call is counted when it is let through, before its outcome is known, so one that fails at
// the engine still uses up a place.
std::optional<Reply> cost_gate(const fs::path& root) {
  const auto s = settings_from_workspace(root);
  // A cap of 0 means no gate at all, not a gate that is always shut; the file is neither read nor
  // written then.
  if (s.daily_operation_cap == 0) return std::nullopt;
  // One process lock: concurrent gated calls of this service each see the
  // count the one before wrote.
  static std::mutex mu;
  std::lock_guard lk(mu);
  const fs::path file = cost_gate_path();
  std::string day;
  std::uint64_t count = 0;
  // A missing, oversized or malformed file leaves day empty, which differs from today below, so
  // counting starts again from 0.
  if (auto read = filesys::read_regular(file, 1u << 16, /*no_links=*/false); read.bytes) {
    if (auto v = json::parse(*read.bytes); v && v->is_object()) {
      const auto* d = v->find("day");
      const auto* c = v->find("count");
      // A negative count is turned down because the cast to unsigned would make it enormous and
      // shut the gate for the rest of the day.
      const bool counted = c && ((c->kind() == json::Kind::Uint) || (c->kind() == json::Kind::Int && c->as_int() >= 0));
      if (d && d->is_string() && counted) {
        day = d->as_string();
        count = c->kind() == json::Kind::Uint ? c->as_uint() : static_cast<std::uint64_t>(c->as_int());
      }
    }
  }
  // The first 10 characters of an RFC 3339 time are the date, as in 2030-01-31.
  const std::string today = time::now_rfc3339().substr(0, 10);
  if (day != today) {
    day = today;
    count = 0;
  }
  // With a cap of 50, a stored 49 is written back as 50 and passes; the next call finds 50, is
  // refused, and leaves the file as it is.
  if (count < s.daily_operation_cap) {
    json::Object o;
    o.push_back("day", day);
    o.push_back("count", count + 1);
    (void)paths::create_service_dirs(file.parent_path());
    (void)paths::write_atomic(file, json::write_pretty(json::Value(std::move(o))), 0600);
    return std::nullopt;
  }
  json::Object o;
  o.push_back("error", "the memory engine's daily cost gate is reached (" + std::to_string(count) +
                           " reflect/mental-model calls today, cap " + std::to_string(s.daily_operation_cap) + ")");
  o.push_back("hint", "raise dodezidov.dailyOperationCap in workspace settings, or wait until tomorrow (UTC day rollover)");
  return Reply{429, json::Value(std::move(o))};
}

}  // namespace rez::dodezidov
