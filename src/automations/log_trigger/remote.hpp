#pragma once
// A Cloudflare Worker's logs as a log trigger's lines: the telemetry query
// of one Worker over a time range, and one event of its answer as a line.
#include <cstdint>
#include <optional>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "automations/log_trigger/file_reader.hpp"
#include "automations/log_trigger/lines.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "providers/cloudflare/cloudflare.hpp"

namespace rez::daemon {
class HttpClient;
}

namespace rez::log_trigger {

// The query body: the Worker's events of [from, to], newest first, of the
// levels the trigger's minimum level asks for.
json::Value build_query(const std::string& worker, std::optional<LogLevel> min_level, std::int64_t from,
                        std::int64_t to);

struct RemoteLogLine {
  std::string id;
  std::optional<std::int64_t> timestamp;
  std::string message;
  std::optional<LogLevel> level;
};
// One event of the answer, or none for one without "$metadata" or message.
std::optional<RemoteLogLine> parse_event(const json::Value& event);

// Where a Worker source takes its token and account id at each poll (a
// test may stand in for the vault).
using CredentialSource = std::function<Result<cloudflare::Credentials>()>;

// 1 to 63 ASCII letters, digits, '.', '-' and '_'.
bool is_worker_name(std::string_view name);

// One Worker's log as polled: where its lines were read up to, the ids of
// the newest 4,000 lines seen, and the quiet polls counted toward the one
// hint that the Worker may not be sending any.
struct WorkersLogSource {
  std::optional<std::int64_t> cursor;
  std::string worker;
  std::string api_base;
  std::shared_ptr<const daemon::HttpClient> http;
  std::deque<std::string> recent;
  std::unordered_set<std::string> recent_ids;
  CredentialSource credentials;
  std::uint32_t quiet_polls = 0;
  bool warned = false;
  bool ever_seen = false;
  std::optional<LogLevel> min_level;
};
inline constexpr std::size_t kRecentIds = 4000;

// The source of a Worker: its name checked, the API base checked, its own
// HTTP client (5 s to connect, 20 s a request).
Result<WorkersLogSource> workers_source(const std::string& worker, std::optional<LogLevel> min_level,
                                        CredentialSource credentials);

struct WorkerPoll {
  std::vector<RemoteLogLine> lines;  // oldest first
  std::optional<std::string> warning;
};
// One poll at `now`: the lines of the last two minutes before the cursor
// not seen before. The first poll only learns where the log stands and
// passes nothing on. A failed poll changes nothing of the source.
Result<WorkerPoll> poll(WorkersLogSource& source, std::int64_t now);

// The sentence of a refused telemetry query.
std::string refusal_sentence(long status, const json::Value& answer);

}  // namespace rez::log_trigger
