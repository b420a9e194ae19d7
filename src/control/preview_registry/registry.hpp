#pragma once
// The previews registry: one entry per preview (a project's development
// server that the service runs), keyed by the project id, or the project id,
// "#" and the application's name for a preview of one application. Each
// entry holds what runs and where, its phase, the address it serves on
// (given at the start or recognised in its output), its bounded output log
// and its exit. Beside the entries, the process table: per key, the running
// preview's process id and its stop notice, which the supervisor waits on
// and removes once the process has been reaped. One per process, in the
// control-plane state; nothing is written to disk. Every read answers a copy.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::runtime {
class Event;
}

namespace rez::preview {

// The most bytes of output a preview's log keeps.
inline constexpr std::size_t kLogLimit = 65536;

enum class Phase : std::uint8_t { Starting, Running, Exited };
const json::Words<Phase>& json_words(Phase);
std::string_view phase_word(Phase p);

struct PreviewState {
  std::string project_id;
  Phase phase = Phase::Starting;
  std::optional<std::string> url;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> exit_code;  // absent when killed by a signal
  std::string log;                        // one line per output line, each ended by "\n"
  bool truncated = false;                 // older output was dropped from the log
  std::string started_at;                 // RFC 3339 UTC
  std::vector<std::string> command;
  std::optional<std::string> dir;
  static const json::Record<PreviewState>& json_record();
};

// The key of a preview: the project id, or the project id, "#" and the application.
std::string key(std::string_view project_id, const std::optional<std::string>& app);

// A fresh entry: "running" when created with a url, else "starting"; no
// pid, no exit, an empty log, started now.
PreviewState new_state(std::string project_id, std::vector<std::string> command, std::optional<std::string> url,
                       std::optional<std::string> dir);

// Appends the line and a newline to the log; past kLogLimit bytes only the
// tail from a line start is kept and `truncated` is set.
void append_log(std::string& log, bool& truncated, std::string_view line);

// The first loopback address with an explicit port the line names
// (http(s)://localhost:<port>… or http(s)://127.0.0.1:<port>…, up to white
// space or a quote, trailing ) ] > , . ; : dropped), or none.
std::optional<std::string> find_url(std::string_view line);

// One row of the other applications' previews in a preview answer.
struct OtherRow {
  std::string app;
  Phase phase = Phase::Starting;
  std::optional<std::string> url;
  std::optional<std::string> dir;
  static const json::Record<OtherRow>& json_record();
};
// The rows of `previews` (in their order) but the current application's.
std::vector<OtherRow> other_rows(const std::vector<std::pair<std::string, PreviewState>>& previews,
                                 const std::optional<std::string>& current);

class Registry {
 public:
  struct Claim {
    PreviewState state;  // the new entry, or the running one that refuses the claim
    bool claimed = false;
  };
  // Inserts `fresh` under key when there is no entry or the entry has
  // exited (it is replaced); an entry still starting or running is left
  // as it is and answered as the refusal. One step under the lock.
  Claim reserve(const std::string& key, PreviewState fresh);
  // Appends an output line to the entry's log and, while it has no url,
  // takes the first address the line names. Unknown key: nothing.
  void push_output(const std::string& key, std::string_view line);
  // The started process: the entry's pid (when there is one) and the
  // process table's stop notice, replacing an earlier one.
  void record_process(const std::string& key, pid_t pid, std::shared_ptr<runtime::Event> stop);
  // Removes the key's process (releasing its notice), then marks the
  // entry exited with the exit code (none: killed by a signal).
  void mark_ended(const std::string& key, std::optional<std::int32_t> exit_code);
  // Starting with a url becomes running, and "preview: <url> answers" is
  // logged; true when this call did it.
  bool mark_answering(const std::string& key);
  std::optional<PreviewState> lookup(const std::string& key) const;
  // The previews of the project's applications (keys "<project>#<app>"),
  // as (application, copy) pairs sorted by application in byte order.
  std::vector<std::pair<std::string, PreviewState>> list(std::string_view project_id) const;
  // Whether a live process is registered under the key.
  bool has_process(const std::string& key) const;
  // Fires the key's stop notice; false when no live process is registered.
  bool signal_stop(const std::string& key);
  // Fires every stop notice; the process groups of the registered
  // processes (each preview leads a group of its own).
  std::vector<pid_t> stop_all();

 private:
  struct Process {
    pid_t pid = -1;
    std::shared_ptr<runtime::Event> stop;
  };
  mutable std::shared_mutex entries_mu_;
  std::map<std::string, PreviewState, std::less<>> entries_;
  mutable std::shared_mutex procs_mu_;
  std::map<std::string, Process, std::less<>> procs_;
};

std::shared_ptr<Registry> new_registry();

}  // namespace rez::preview
