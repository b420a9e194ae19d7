/*
 * Keeps the live state of previews in two maps, each behind its own shared mutex: the entries that
 * readers get copies of, and the processes with their stop events. A run goes through reserve,
 * record_process, push_output as lines arrive, mark_answering and finally mark_ended, which makes
 * the key claimable again. No method holds both mutexes at once, so they need no locking order.
 * The free functions supply the keys, fresh entries, log trimming and address recognition that the
 * registry's methods and callers build on.
 */
#include "control/preview_registry/registry.hpp"

#include <algorithm>
#include <mutex>

#include "base/json/record.hpp"
#include "base/time/time.hpp"
#include "service/runtime/runtime.hpp"

namespace rez::preview {

// The unnamed argument only selects this overload by its type; its value is not read. The
// spellings must stay the same as those in phase_word.
const json::Words<Phase>& json_words(Phase) {
  static const json::Words<Phase> w{
      {"starting", Phase::Starting}, {"running", Phase::Running}, {"exited", Phase::Exited}};
  return w;
}

std::string_view phase_word(Phase p) {
  switch (p) {
    case Phase::Starting: return "starting";
    case Phase::Running: return "running";
    case Phase::Exited: return "exited";
  }
  // Reached only by a value outside the three enumerators, which the switch lets fall through.
  return "exited";
}

const json::Record<PreviewState>& PreviewState::json_record() {
  using S = PreviewState;
  // Built on the first call and shared afterwards. Fields marked skip_if_empty leave no key in the
  // JSON when they hold nothing, unlike OtherRow below, whose url and dir are then written as
  // null.
  static const auto r = json::record<S>(
      "PreviewState", json::field("projectId", &S::project_id), json::field("phase", &S::phase),
      json::field("url", &S::url).skip_if_empty(), json::field("pid", &S::pid).skip_if_empty(),
      json::field("exitCode", &S::exit_code).skip_if_empty(), json::field("log", &S::log),
      json::field("truncated", &S::truncated), json::field("startedAt", &S::started_at),
      json::field("command", &S::command), json::field("dir", &S::dir).skip_if_empty());
  return r;
}

const json::Record<OtherRow>& OtherRow::json_record() {
  static const auto r =
      json::record<OtherRow>("OtherRow", json::field("app", &OtherRow::app), json::field("phase", &OtherRow::phase),
                             json::field("url", &OtherRow::url), json::field("dir", &OtherRow::dir));
  return r;
}

std::string key(std::string_view project_id, const std::optional<std::string>& app) {
  std::string k(project_id);
  // For "p1" and "web" the key is "p1#web". list() builds its prefix with the same "#", so the two
  // must change together.
  if (app) k += "#" + *app;
  return k;
}

PreviewState new_state(std::string project_id, std::vector<std::string> command, std::optional<std::string> url,
                       std::optional<std::string> dir) {
  PreviewState s;
  s.project_id = std::move(project_id);
  // A url given up front skips Starting, so mark_answering will return false for such an entry and
  // log nothing.
  s.phase = url ? Phase::Running : Phase::Starting;
  s.url = std::move(url);
  s.started_at = time::now_rfc3339();
  s.command = std::move(command);
  s.dir = std::move(dir);
  return s;
}

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Near the end substr gives a shorter piece, which then compares unequal. The position must not
// exceed s.size(), or substr throws.
bool starts(std::string_view s, std::size_t at, std::string_view what) { return s.substr(at, what.size()) == what; }

}  // namespace

void append_log(std::string& log, bool& truncated, std::string_view line) {
  log.append(line);
  log.push_back('\n');
  // A log of exactly kLogLimit bytes is still kept whole.
  if (log.size() <= kLogLimit) return;
  // The tail from a character boundary at most kLogLimit bytes before the
  // end, then from the next line start (unless that would leave nothing).
  std::size_t from = log.size() - kLogLimit;
  while (from < log.size() && continuation(log[from])) ++from;
  // With 656 lines of 100 bytes the log holds 65600 bytes, so from is 64; the next newline is at
  // 99, and erasing 100 bytes leaves 65500. When the only newline found is the last byte, from
  // stays put and the tail of the overlong line survives.
  if (const auto nl = log.find('\n', from); nl != std::string::npos && nl + 1 < log.size()) from = nl + 1;
  log.erase(0, from);
  truncated = true;
}

std::optional<std::string> find_url(std::string_view line) {
  // Each rejected candidate resumes one byte further on, so an unsuitable address does not hide a
  // good one later in the same line.
  for (std::size_t at = line.find("http"); at != std::string_view::npos; at = line.find("http", at + 1)) {
    std::size_t p = at;
    if (starts(line, p, "http://")) {
      p += 7;
    } else if (starts(line, p, "https://")) {
      p += 8;
    } else {
      continue;
    }
    if (starts(line, p, "localhost")) {
      p += 9;
    } else if (starts(line, p, "127.0.0.1")) {
      p += 9;
    } else {
      continue;
    }
    // The colon must follow the host directly, which also turns away longer host names that merely
    // begin with "localhost".
    if (p >= line.size() || line[p] != ':' || p + 1 >= line.size() || line[p + 1] < '0' || line[p + 1] > '9')
      continue;
    std::size_t end = p;
    while (end < line.size()) {
      const char c = line[end];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' || c == '\'') break;
      ++end;
    }
    std::string_view url = line.substr(at, end - at);
    while (!url.empty() && std::string_view(")]>,.;:").find(url.back()) != std::string_view::npos)
      url.remove_suffix(1);
    return std::string(url);
  }
  return std::nullopt;
}

std::vector<OtherRow> other_rows(const std::vector<std::pair<std::string, PreviewState>>& previews,
                                 const std::optional<std::string>& current) {
  std::vector<OtherRow> rows;
  for (const auto& [app, st] : previews) {
    // The comparison is with the bare application name, not the full key. Without a current
    // application no row is left out.
    if (current && *current == app) continue;
    rows.push_back({app, st.phase, st.url, st.dir});
  }
  return rows;
}

Registry::Claim Registry::reserve(const std::string& key, PreviewState fresh) {
  // The exclusive lock covers both the check and the insertion, so of two simultaneous claims on
  // one key only one can succeed.
  std::unique_lock lock(entries_mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.phase != Phase::Exited) return {it->second, false};
  if (it == entries_.end()) {
    it = entries_.emplace(key, std::move(fresh)).first;
  } else {
    // The whole state is replaced, so the log, pid and exit code of the ended run do not carry
    // over.
    it->second = std::move(fresh);
  }
  return {it->second, true};
}

void Registry::push_output(const std::string& key, std::string_view line) {
  std::unique_lock lock(entries_mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  append_log(it->second.log, it->second.truncated, line);
  // Only the new line is searched, not the log, so trimming cannot affect recognition. A url that
  // is already set, even one given at the start, is not replaced.
  if (!it->second.url) it->second.url = find_url(line);
}

// The two tables are updated one after the other, so a reader may see the pid shortly before
// has_process turns true. A key without an entry still gets its process row.
void Registry::record_process(const std::string& key, pid_t pid, std::shared_ptr<runtime::Event> stop) {
  {
    std::unique_lock lock(entries_mu_);
    if (auto it = entries_.find(key); it != entries_.end()) it->second.pid = static_cast<std::uint32_t>(pid);
  }
  std::unique_lock lock(procs_mu_);
  procs_[key] = Process{pid, std::move(stop)};
}

// The process row goes first because reserve accepts a key as soon as its entry is Exited. In the
// opposite order a new run could record its process in between and have that row erased here.
void Registry::mark_ended(const std::string& key, std::optional<std::int32_t> exit_code) {
  {
    std::unique_lock lock(procs_mu_);
    procs_.erase(key);
  }
  std::unique_lock lock(entries_mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second.phase = Phase::Exited;
  it->second.exit_code = exit_code;
}

bool Registry::mark_answering(const std::string& key) {
  // The phase and its log line change together: a reader never sees a
  // running preview whose log does not say so yet.
  std::unique_lock lock(entries_mu_);
  auto it = entries_.find(key);
  // Requiring Starting also keeps a late answer from bringing an exited preview back to Running.
  if (it == entries_.end() || it->second.phase != Phase::Starting || !it->second.url) return false;
  it->second.phase = Phase::Running;
  append_log(it->second.log, it->second.truncated, "preview: " + *it->second.url + " answers");
  return true;
}

std::optional<PreviewState> Registry::lookup(const std::string& key) const {
  std::shared_lock lock(entries_mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, PreviewState>> Registry::list(std::string_view project_id) const {
  // Ending the prefix with "#" leaves out the project's own key "p1" and other projects such as
  // "p10#x".
  const std::string prefix = std::string(project_id) + "#";
  std::vector<std::pair<std::string, PreviewState>> out;
  std::shared_lock lock(entries_mu_);
  // The map is in byte order of its keys, so of the application names behind one prefix.
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it)
    out.emplace_back(it->first.substr(prefix.size()), it->second);
  return out;
}

// This asks the process table, not the phase: a reserved entry has no process until record_process
// is called.
bool Registry::has_process(const std::string& key) const {
  std::shared_lock lock(procs_mu_);
  return procs_.contains(key);
}

bool Registry::signal_stop(const std::string& key) {
  // The copied pointer keeps the event alive after the lock is released, even if mark_ended erases
  // the row meanwhile.
  std::shared_ptr<runtime::Event> stop;
  {
    std::shared_lock lock(procs_mu_);
    auto it = procs_.find(key);
    if (it == procs_.end()) return false;
    stop = it->second.stop;
  }
  // A process registered with a null notice has nothing to set, yet the answer is still true.
  if (stop) stop->set();
  return true;
}

// The rows stay in the table; mark_ended removes each one later. Events are set after the lock is
// released, from copies taken under it.
std::vector<pid_t> Registry::stop_all() {
  std::vector<std::shared_ptr<runtime::Event>> stops;
  std::vector<pid_t> groups;
  {
    std::shared_lock lock(procs_mu_);
    for (const auto& [k, p] : procs_) {
      stops.push_back(p.stop);
      groups.push_back(p.pid);
    }
  }
  for (auto& s : stops)
    if (s) s->set();
  return groups;
}

std::shared_ptr<Registry> new_registry() { return std::make_shared<Registry>(); }

}  // namespace rez::preview

REZ_JSON_RECORD(rez::preview::PreviewState);
REZ_JSON_RECORD(rez::preview::OtherRow);
