/*
 * Finds the agent programs of the catalogue, runs them for their versions, tells how they were
 * installed, looks up the newest versions in the npm registry and logs installs. A ProbeEnv
 * carries the program search and runs, so check_agent works the same on the real machine and on an
 * empty one. Answers are kept in process-wide caches with their own locks and ages. quick_statuses
 * answers without running a program and leaves that to one background thread, which fills the same
 * caches. record_install clears the status caches first, so it logs the version now installed.
 */
#include "files/agent_cli/status.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/parallel/parallel.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"
#include "service/daemon/curl_lib.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::agent_cli {

namespace fs = std::filesystem;

// ---- the real probe ------------------------------------------------------------

namespace {

// Gives nothing when the program could not be run, went past the limit or printed only white
// space. Standard error is dropped and the exit code is not looked at, so only text on standard
// output counts. Standard input is null: a program that asks a question reads end of file and does
// not wait for a terminal.
std::optional<std::string> run_for_output(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
  launch::Command cmd(program, args);
  cmd.in = launch::Stdio::Null;
  cmd.err = launch::Stdio::Null;
  launch::RunLimits lim;
  lim.timeout = limit;
  lim.drain = std::chrono::milliseconds(500);
  lim.max_output = 64 * 1024;
  auto ran = launch::run(std::move(cmd), lim);
  if (!ran || ran->timed_out) return std::nullopt;
  if (text::trim(text::lossy_utf8(ran->out)).empty()) return std::nullopt;
  return text::lossy_utf8(ran->out);
}

}  // namespace

ProbeEnv real_probe() {
  ProbeEnv p;
  // check_agent compares os with 0 to decide whether WSL may be asked, so the other systems can
  // share the value 1.
  p.os = paths::kWindows ? 0 : 1;
  p.search = [](std::string_view name) { return find_program(name); };
  p.run_version = [](const std::string& program, const std::vector<std::string>& args) {
    return run_for_output(program, args, std::chrono::seconds(5));
  };
  // WSL distributions exist only on Windows.
  p.wsl_distros = [] { return std::vector<std::string>{}; };
  p.wsl_which = [](const std::string&, const std::string&) -> std::optional<std::string> { return std::nullopt; };
  p.modified_time = [](const std::string& path) -> std::optional<std::int64_t> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // In nanoseconds, so a program replaced within the same second still gets a new value where
    // the file system keeps such times: 2 s and 5 ns become 2000000005. stat follows symbolic
    // links, so this is the time of the target file.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  };
  return p;
}

// Answers like a machine without any program. The search returns the name in tried and no path, so
// check_agent stops before it would ask for a version.
EmptyProbeEnv::EmptyProbeEnv() {
  ProbeEnv& p = *this;
  p.os = 1;  // not Windows
  p.search = [](std::string_view name) {
    ProgramSearch s;
    s.tried.emplace_back(name);
    return s;
  };
  p.run_version = [](const std::string&, const std::vector<std::string>&) -> std::optional<std::string> {
    return std::nullopt;
  };
  p.wsl_distros = [] { return std::vector<std::string>{}; };
  p.wsl_which = [](const std::string&, const std::string&) -> std::optional<std::string> { return std::nullopt; };
  p.modified_time = [](const std::string&) -> std::optional<std::int64_t> { return std::nullopt; };
}

// ---- install source and versions ------------------------------------------------

std::string install_source(std::string_view raw) {
  // Matching is done on a copy with forward slashes and ASCII lower case, so one list serves both
  // path styles: C:\Users\me\scoop\x.exe is compared as c:/users/me/scoop/x.exe.
  std::string p;
  p.reserve(raw.size());
  for (char c : raw) p.push_back(c == '\\' ? '/' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c));
  auto has = [&](std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view s) { return p.find(s) != std::string::npos; });
  };
  // The first group that matches wins, so the narrow places come before the broad ones.
  // /opt/homebrew/bin/x is "brew" and not "system", and /home/me/.local/share/pnpm/x is "pnpm" and
  // not "native"; moving the later tests up would change both.
  if (has({"/windowsapps/", "/winget/"})) return "winget";
  if (has({"/scoop/"})) return "scoop";
  if (has({"/homebrew/", "/linuxbrew/", "/cellar/"})) return "brew";
  if (has({"/.bun/"})) return "bun";
  if (has({"/pnpm/", "/pnpm-global/"}) || p.ends_with("/pnpm")) return "pnpm";
  if (has({"/node_modules/", "/appdata/roaming/npm/", "/.npm-global/", "/nvm/", "/.nvm/", "/fnm/", "/.volta/",
           "/mise/", "/asdf/", "/nodejs/"}))
    return "npm";
  if (has({"/snap/"})) return "snap";
  if (has({"/.local/bin/", "/.local/share/", "/programs/", "/appdata/local/agy/"})) return "native";
  // Tested at the start of the path, unlike the groups above: /home/me/opt/tool is "unknown".
  if (p.size() >= 5 && (p.starts_with("/usr/") || p.starts_with("/bin/") || p.starts_with("/opt/"))) return "system";
  return "unknown";
}

namespace {
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
}  // namespace

// Gives the first word that looks like a version. Punctuation around a word and leading v's are
// cut off first, so "tool (v1.2.3)" gives 1.2.3. A word needs a dot and at most 40 bytes, which
// passes over plain counts and long hashes.
std::optional<std::string> version_word(std::string_view output) {
  std::size_t i = 0;
  while (i < output.size()) {
    // Words are separated by Unicode white space.
    auto step = text::decode_step(output.substr(i));
    if (text::is_whitespace(step.cp)) {
      i += step.len;
      continue;
    }
    std::size_t j = i;
    while (j < output.size()) {
      auto s = text::decode_step(output.substr(j));
      if (text::is_whitespace(s.cp)) break;
      j += s.len;
    }
    std::string_view w = output.substr(i, j - i);
    i = j;
    while (!w.empty() && !ascii_alnum(w.front())) w.remove_prefix(1);
    while (!w.empty() && !ascii_alnum(w.back())) w.remove_suffix(1);
    while (!w.empty() && (w.front() == 'v' || w.front() == 'V')) w.remove_prefix(1);
    if (w.empty() || w.size() > 40 || w.find('.') == std::string_view::npos) continue;
    // The part before the first dot, hyphen or plus must be digits only: "node.js" has the head
    // "node" and is passed over, "1.2.3-beta" has the head "1" and is taken with its suffix.
    const std::string_view head = w.substr(0, w.find_first_of(".-+"));
    if (head.empty() || !std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    return std::string(w);
  }
  return std::nullopt;
}

// Reads the leading numeric parts and stops at the first part that is empty, not a number or too
// large. "v1.2.3-beta.4" gives 1, 2, 3: the 4 is not reached, because "beta" ends the reading.
std::vector<std::uint64_t> version_numbers(std::string_view v) {
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (start <= v.size()) {
    const std::size_t end = std::min(v.find_first_of(".-+", start), v.size());
    std::string_view part = v.substr(start, end - start);
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) break;
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : part) {
      if (c < '0' || c > '9') { ok = false; break; }
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Asks before multiplying whether n * 10 + d still fits in 64 bits; unsigned arithmetic
      // would otherwise wrap round to a small number and be compared as one.
      if (n > (UINT64_MAX - d) / 10) { ok = false; break; }
      n = n * 10 + d;
    }
    if (!ok) break;
    out.push_back(n);
    if (end == v.size()) break;
    start = end + 1;
  }
  return out;
}

// Compares number by number, not as text, so 1.9.0 is older than 1.10.0. When either side has no
// leading number there is nothing to compare and the answer is false, which shows no update.
bool older_than(std::string_view installed, std::string_view latest) {
  const auto a = version_numbers(installed), b = version_numbers(latest);
  if (a.empty() || b.empty()) return false;
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// ---- caches ----------------------------------------------------------------------

namespace {

// version is empty when the program was asked and no version came out. asked_ms limits how long
// that failure is believed; mtime ties the entry to one state of the file.
struct VersionEntry {
  std::optional<std::string> version;
  std::int64_t mtime = 0;
  std::int64_t asked_ms = 0;
};

// Each mutex guards the fields declared after it up to the next one, and background is atomic on
// its own. No function here holds two of these locks at once, so there is no lock order to keep.
struct Caches {
  std::mutex status_mu;
  std::optional<std::vector<AgentCliStatus>> status_list;
  std::int64_t status_ms = 0;
  std::mutex version_mu;
  std::map<std::string, VersionEntry> versions;
  std::mutex latest_mu;
  std::map<std::string, LatestEntry> latest;
  std::atomic<bool> background{false};
  std::mutex seen_mu;
  std::map<std::string, std::string, std::less<>> seen_sources;  // agent id -> last install source
};

Caches& caches() {
  static Caches* c = new Caches();  // lives until the process ends, background threads included
  return *c;
}

// Division drops the fraction, so a test for <= 4 holds up to 4999 ms, and one for <= 29 up to
// 29999 ms.
std::int64_t whole_secs_since(std::int64_t ms) { return (clock::monotonic_ms() - ms) / 1000; }

void add_unique(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const auto& s : from)
    if (std::find(to.begin(), to.end(), s) == to.end()) to.push_back(s);
}

}  // namespace

// Adds to the source whether it differs from the one last seen for this agent. The first sighting
// only records it: npm, npm, brew gives changed as false, false, true.
InstallSource install_source(const Descriptor& row, std::string_view path) {
  InstallSource out{install_source(path), false};
  {
    std::lock_guard lk(caches().seen_mu);
    auto [it, first] = caches().seen_sources.try_emplace(std::string(row.id), out.source);
    if (!first && it->second != out.source) {
      out.changed = true;
      it->second = out.source;
    }
  }
  // The cached list may still carry the old source, so it is dropped. The block above has released
  // seen_mu by now.
  if (out.changed) {
    std::lock_guard lk(caches().status_mu);
    caches().status_list.reset();
  }
  return out;
}

// Looks for the program, then its aliases, and takes the first one found. ask allows running the
// program for its version; without it, a version not in the cache is only marked pending. wsl
// allows the search in WSL distributions, which happens only when no name was found here.
AgentCliStatus check_agent(const ProbeEnv& probe, const Descriptor& row, bool ask, bool wsl) {
  AgentCliStatus st;
  st.id = row.id;
  st.program = row.program;
  std::vector<std::string> names{std::string(row.program)};
  for (auto a : row.aliases) names.emplace_back(a);
  for (const auto& name : names) {
    ProgramSearch s = probe.search(name);
    if (s.path) {
      st.found = true;
      st.path = s.path;
      st.extra = s.extra;
      break;
    }
    // The names are often looked for in the same places, so the lists are merged without repeats.
    // They are kept only for a program that is missing.
    add_unique(st.searched, s.searched);
    add_unique(st.tried, s.tried);
  }
  if (!st.found) {
    if (wsl && probe.os == 0 && probe.wsl_distros && probe.wsl_which)
      for (const auto& distro : probe.wsl_distros())
        if (auto p = probe.wsl_which(distro, std::string(row.program)))
          st.wsl.push_back({distro, *p, "wsl-agent:" + std::string(row.id) + ":" + distro});
    return st;
  }
  // An alias may be found after the main name failed, and the lists then hold the places of that
  // failed search.
  st.searched.clear();
  st.tried.clear();
  const std::string& path = *st.path;
  const auto mtime = probe.modified_time ? probe.modified_time(path) : std::nullopt;
  bool have = false;
  if (mtime) {
    std::lock_guard lk(caches().version_mu);
    auto it = caches().versions.find(path);
    // A known version holds as long as the file's modification time stays the same, with no age
    // limit. A failed question holds for under 30 seconds: have is then true with no version, so
    // the program is not run again and not marked pending.
    if (it != caches().versions.end() && it->second.mtime == *mtime) {
      if (it->second.version) {
        st.version = it->second.version;
        have = true;
      } else if (whole_secs_since(it->second.asked_ms) <= 29) {
        have = true;
      }
    }
  }
  if (!have) {
    if (ask) {
      std::vector<std::string> args(row.version_args.begin(), row.version_args.end());
      auto out = probe.run_version ? probe.run_version(path, args) : std::nullopt;
      st.version = out ? version_word(*out) : std::nullopt;
      // Without a modification time a later change of the file could not be noticed, so the answer
      // is not cached.
      if (mtime) {
        std::lock_guard lk(caches().version_mu);
        caches().versions[path] = {st.version, *mtime, clock::monotonic_ms()};
      }
    } else {
      st.version_pending = true;
    }
  }
  st.source = install_source(row, path).source;
  return st;
}

namespace {

std::vector<AgentCliStatus> check_all(const ProbeEnv& probe, bool ask, bool wsl) {
  const auto& rows = descriptors();
  // Sized before any thread starts: each thread writes only its own element and the vector never
  // moves, so no lock is needed.
  std::vector<AgentCliStatus> out(rows.size());
  if (!ask && !wsl) {
    // Nothing here runs a program or waits on one: the searches alone are
    // quicker on this thread than six threads started and joined.
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = check_agent(probe, rows[i], false, false);
    return out;
  }
  // Each entry on a thread of its own; one whose check crashed there gets
  // the answer of a machine without it, and the others keep theirs.
  const std::vector<bool> checked =
      parallel::each_on_own_thread(rows.size(), [&](std::size_t i) { out[i] = check_agent(probe, rows[i], ask, wsl); });
  const EmptyProbeEnv nothing;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!checked[i]) out[i] = check_agent(nothing, rows[i], ask, wsl);
  return out;
}

}  // namespace

// Clears the status list and the versions, one lock after the other. The registry answers and the
// last seen install sources stay, so a change of source can still be noticed afterwards.
void forget_statuses() {
  {
    std::lock_guard lk(caches().status_mu);
    caches().status_list.reset();
  }
  std::lock_guard lk(caches().version_mu);
  caches().versions.clear();
}

// Gives a list less than five seconds old from the cache unless recheck is set. Two callers may
// both find it too old and both check; the later one to finish then sets the cache.
std::vector<AgentCliStatus> statuses(const ProbeEnv& probe, bool recheck) {
  if (recheck) {
    forget_statuses();
    expire_fresh_path();
  } else {
    std::lock_guard lk(caches().status_mu);
    if (caches().status_list && whole_secs_since(caches().status_ms) <= 4) return *caches().status_list;
  }
  // Runs without status_mu, which the block above has released. The checks call install_source on
  // other threads, and that takes status_mu when a source changed, so holding it here would block
  // them for good.
  auto list = check_all(probe, true, true);
  std::lock_guard lk(caches().status_mu);
  caches().status_list = list;
  caches().status_ms = clock::monotonic_ms();
  return list;
}

std::vector<AgentCliStatus> statuses(bool recheck) { return statuses(real_probe(), recheck); }

// Answers from the searches and the version cache alone. If a version is pending it starts a full
// check in the background, whose results a later call picks up. The exchange lets one caller
// through while a check is running; the others just return their list.
std::vector<AgentCliStatus> quick_statuses(const ProbeEnv& probe) {
  auto list = check_all(probe, false, false);
  const bool pending = std::any_of(list.begin(), list.end(), [](const AgentCliStatus& s) { return s.version_pending; });
  if (pending && !caches().background.exchange(true)) {
    try {
      // The probe is captured by copy, because the caller's object may be gone while the thread
      // still runs.
      runtime_threads::start_thread("agent-status", [probe] {
        try {
          (void)statuses(probe, false);
        } catch (const std::exception&) {
          // A failed background check leaves the caches as they were; the next
          // quick call may start another.
        }
        caches().background.store(false);
      });
    } catch (const std::system_error&) {
      // No thread was started, so nothing else would clear the flag, and later quick calls would
      // never start a check. The caller still gets its list.
      caches().background.store(false);
    }
  }
  return list;
}

std::vector<AgentCliStatus> quick_statuses() { return quick_statuses(real_probe()); }

bool background_check_running() { return caches().background.load(); }

// ---- newest versions ---------------------------------------------------------------

std::string npm_registry() {
  if (auto v = paths::env_text("REZ_NPM_REGISTRY"); v && !v->empty()) return *v;
  return "https://registry.npmjs.org";
}

namespace {

constexpr std::size_t kMaxDocument = 4 * 1024 * 1024;

// Write callback of libcurl. A return value other than the length offered makes the transfer fail,
// so a reply over 4 MiB ends as an error in fetch_latest and not as a cut document.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  const std::size_t len = size * n;
  if (out->size() + len > kMaxDocument) return 0;  // stops the transfer
  out->append(data, len);
  return len;
}

}  // namespace

std::optional<std::string> fetch_latest(const std::string& package) {
  auto lib = curl_lib::api();
  if (!lib) return std::nullopt;
  const curl_lib::Api& curl = **lib;
  std::string base = npm_registry();
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/" + package + "/latest";
  CURL* h = curl.easy_init();
  if (!h) return std::nullopt;
  std::string body;
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_USERAGENT, "rez-platform");
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  // latest_versions runs fetches on several threads, and libcurl's timeouts must not use signals
  // there.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
  // The first request may use plain http, as a registry set through the environment might; a
  // redirect is followed only to https.
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl.easy_perform(h);
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl.easy_cleanup(h);
  // status stays 0 when no reply came, so a failed connection is refused by the range test as
  // well.
  if (rc != CURLE_OK || status < 200 || status > 299) return std::nullopt;
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  const json::Value* v = doc->find("version");
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

// An entry without a version is an answer too: it says the registry was asked lately and gave
// none. Callers who need a version have to test that field as well.
std::optional<LatestEntry> latest_cached(const std::string& package) {
  std::lock_guard lk(caches().latest_mu);
  auto it = caches().latest.find(package);
  if (it == caches().latest.end()) return std::nullopt;
  const std::int64_t age_ms = clock::monotonic_ms() - it->second.at_ms;
  // A version is kept for 6 hours (21600000 ms), a failed fetch for 10 minutes (600000 ms), so a
  // short outage is soon asked about again but not at each call.
  const std::int64_t limit_ms = it->second.version ? 6 * 3600 * 1000 : 10 * 60 * 1000;
  if (age_ms > limit_ms) return std::nullopt;
  return it->second;
}

// Reads the cache only and never fetches; a package not yet asked, too old or failed comes out as
// "unknown". installed maps agent id to version, and an agent missing from it gets no update mark.
std::vector<AgentLatest> latest_items(const std::map<std::string, std::string>& installed) {
  std::vector<AgentLatest> out;
  for (const auto& row : descriptors()) {
    AgentLatest l;
    l.id = row.id;
    if (!row.npm_package) {
      l.state = "none";
    } else if (auto e = latest_cached(std::string(*row.npm_package)); e && e->version) {
      l.state = "ok";
      l.latest = e->version;
      if (auto it = installed.find(l.id); it != installed.end()) l.update_available = older_than(it->second, *l.latest);
    } else {
      l.state = "unknown";
    }
    out.push_back(std::move(l));
  }
  return out;
}

// Fetches the packages without a fresh cache entry, then builds the list from the cache. The lock
// is taken only after the fetches, so slow requests do not hold up other readers.
std::vector<AgentLatest> latest_versions(const Fetcher& fetch, const std::map<std::string, std::string>& installed) {
  std::vector<std::string> packages;
  for (const auto& row : descriptors())
    if (row.npm_package && !latest_cached(std::string(*row.npm_package))) packages.emplace_back(*row.npm_package);
  if (!packages.empty()) {
    // One thread per package; a fetch that failed there has no answer.
    std::vector<std::optional<std::string>> answers(packages.size());
    const std::vector<bool> fetched =
        parallel::each_on_own_thread(packages.size(), [&](std::size_t i) { answers[i] = fetch(packages[i]); });
    for (std::size_t i = 0; i < packages.size(); ++i)
      if (!fetched[i]) answers[i].reset();
    std::lock_guard lk(caches().latest_mu);
    const std::int64_t now = clock::monotonic_ms();
    // Failures are stored as well, as entries without a version; without them each call would ask
    // a failing registry again.
    for (std::size_t i = 0; i < packages.size(); ++i) caches().latest[packages[i]] = {answers[i], now};
  }
  return latest_items(installed);
}

void forget_latest() {
  std::lock_guard lk(caches().latest_mu);
  caches().latest.clear();
}

// ---- the install log -------------------------------------------------------------------

fs::path install_log_path() { return paths::env_or_home("XDG_DATA_HOME", ".local/share") / "agent-installs.jsonl"; }

namespace {
std::vector<std::string> log_lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    // The file is read in binary mode, so the carriage return of a CRLF line end would otherwise
    // stay in the text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}
}  // namespace

std::vector<InstallLine> read_install_log() {
  // A line that cannot be read as an InstallLine is passed over, so one damaged line does not hide
  // the rest. A missing log gives an empty list.
  std::vector<InstallLine> out;
  for (const auto& line : log_lines(install_log_path()))
    if (auto l = json::read<InstallLine>(line)) out.push_back(std::move(*l));
  return out;
}

namespace {
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

// Checks the agent again after an install run and appends the result to the log. The line is
// returned even when the log could not be written, so the caller cannot tell that from the result.
InstallLine record_install(const ProbeEnv& probe, const Descriptor& row, std::string kind, std::string command,
                           std::optional<std::int32_t> exit, std::optional<std::string> before) {
  // Has to come before check_agent: a version cached for an unchanged modification time would
  // otherwise be logged as the one after the install.
  forget_statuses();
  expire_fresh_path();
  const auto now = check_agent(probe, row, true, false);
  // at_ms is unsigned, so a clock set before 1970 is stored as 0 and not as a huge number.
  const auto at = static_cast<std::uint64_t>(std::max<std::int64_t>(clock::now_unix_ms(), 0));
  InstallLine line{std::string(row.id), std::move(kind), std::move(command), exit, std::move(before), now.version, at};
  const fs::path path = install_log_path();
  // Held from reading to writing. Two installs recorded at once in this process would otherwise
  // both start from the same lines, and the later write would lose the other's entry.
  std::lock_guard lk(log_mutex());
  auto lines = log_lines(path);
  std::erase_if(lines, [](const std::string& l) { return l.empty(); });
  lines.push_back(json::to_json(line));
  // Keeps the newest 200 lines, the new one included: with 201 the first is dropped. Lines are
  // carried over as text, so those that read_install_log cannot read are kept too.
  if (lines.size() > 200) lines.erase(lines.begin(), lines.end() - 200);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  if (paths::create_dirs(path.parent_path(), true)) (void)paths::write_atomic(path, text, 0600);
  return line;
}

}  // namespace rez::agent_cli
