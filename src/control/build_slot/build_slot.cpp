/*
 * Builds the slot's report from files on disk. status picks the folder and passes the holder and
 * each queue entry through read_view, which parses the text, makes a RecordView of it and drops it
 * unless its process exists; the waiters left are then numbered. The command is masked as the view
 * is made, so the raw text never reaches the JSON. Each call reads the folder again.
 */
#include "control/build_slot/build_slot.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>

#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::build_slot {

namespace fs = std::filesystem;

namespace {

// Optional "+", then decimal digits that fit T, surrounding white space ignored.
template <class T>
std::optional<T> unsigned_of_build_slot(std::string_view text) {
  text = text::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Once a single plus is gone a digit must follow, so "-42", "++4" and empty text are refused.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T n = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, n);
  // Overflow sets ec and trailing text leaves at short of end: as 32 bits "4294967296" fails the
  // first test, "4x" the second.
  if (ec != std::errc() || at != end) return std::nullopt;
  return n;
}

std::string member_of_build_slot(const std::map<std::string, std::string>& r, const char* key) {
  auto it = r.find(key);
  // A missing key reads as empty text, so a record without pid is dropped just like one with
  // "pid=".
  return it == r.end() ? std::string() : it->second;
}

bool is_assignment_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<RecordView> read_view(const fs::path& file, std::uint64_t now) {
  auto bytes = filesys::read_from(file, 0);
  if (!bytes) return std::nullopt;
  auto view = record_view(parse_record(*bytes), now);
  if (!view || !is_live(view->pid)) return std::nullopt;
  return view;
}

}  // namespace

fs::path slot_dir() {
  if (auto d = env::given("HEAVY_DIR")) return fs::path(*d);
  if (auto d = env::given("XDG_RUNTIME_DIR")) return fs::path(*d) / "rez-heavy";
  return fs::path(env::given("TMPDIR").value_or("/tmp")) / "rez-heavy-0";
}

std::map<std::string, std::string> parse_record(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // With no newline left nl is npos and substr takes the rest, so an unfinished last line still
    // counts.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

const json::Record<RecordView>& RecordView::json_record() {
  static const auto r = json::record<RecordView>(
      "SlotRecord", json::field("pid", &RecordView::pid), json::field("since", &RecordView::since),
      json::field("waitedSecs", &RecordView::waitedSecs), json::field("state", &RecordView::state),
      json::field("cwd", &RecordView::cwd), json::field("label", &RecordView::label),
      json::field("cmd", &RecordView::cmd), json::field("position", &RecordView::position).skip_if_empty());
  return r;
}

std::optional<RecordView> record_view(const std::map<std::string, std::string>& record, std::uint64_t now) {
  auto pid = unsigned_of_build_slot<std::uint32_t>(member_of_build_slot(record, "pid"));
  if (!pid) return std::nullopt;
  RecordView v;
  v.pid = *pid;
  v.since = unsigned_of_build_slot<std::uint64_t>(member_of_build_slot(record, "since")).value_or(0);
  // The test keeps the unsigned subtraction from wrapping: now 150 with since 900 gives 0, not a
  // huge number. An unreadable since counts as 0, so the wait then equals now.
  v.waitedSecs = now > v.since ? now - v.since : 0;
  v.state = member_of_build_slot(record, "state");
  v.cwd = member_of_build_slot(record, "cwd");
  v.label = member_of_build_slot(record, "label");
  v.cmd = hide_secrets(member_of_build_slot(record, "cmd"));
  return v;
}

bool is_secret_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view w : {"token", "key", "secret", "password"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

// Walks the words once; hide_next carries a bare secret option over to the word after it, so
// "--api-key s3cr3t" becomes "--api-key …". A secret option that ends the command has nothing to
// hide.
std::string hide_secrets(std::string_view cmd) {
  std::string out;
  bool hide_next = false;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < cmd.size()) {
    while (i < cmd.size() && is_space(cmd[i])) ++i;
    if (i >= cmd.size()) break;
    std::size_t j = i;
    while (j < cmd.size() && !is_space(cmd[j])) ++j;
    const std::string_view word = cmd.substr(i, j - i);
    i = j;
    std::string shown(word);
    // Tested before the other forms, so the word after a secret option is masked even when it
    // begins with dashes itself.
    if (hide_next) {
      shown = "…";
      hide_next = false;
    } else if (word.starts_with("--")) {
      const std::string_view rest = word.substr(2);
      if (const auto eq = rest.find('='); eq != std::string_view::npos) {
        // The name stays readable: "--password=hunter2" shows as "--password=…", while "--jobs=4"
        // is left as it is.
        if (is_secret_name(rest.substr(0, eq))) shown = "--" + std::string(rest.substr(0, eq)) + "=…";
      } else if (is_secret_name(rest)) {
        hide_next = true;
      }
    } else if (const auto eq = word.find('=');
               eq != std::string_view::npos && eq + 1 < word.size() && is_assignment_name(word.substr(0, eq))) {
      // Here the name need not sound secret. "A=" has no value, and "1A=c" and "a-b=c" have no
      // valid name, so those stay unchanged.
      shown = std::string(word.substr(0, eq)) + "=…";
    }
    if (!out.empty()) out += ' ';
    out += shown;
  }
  return out;
}

bool is_live(std::uint32_t pid) {
  // To kill, 0 means the caller's own process group, and a number beyond pid_t would turn negative
  // and address a group too, so neither may reach the call.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 delivers nothing and only tests for existence; EPERM shows that the process is there
  // but may not be signalled.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

const json::Record<Status>& Status::json_record() {
  static const auto r =
      json::record<Status>("SlotStatus", json::field("dir", &Status::dir), json::field("holder", &Status::holder),
                           json::field("queue", &Status::queue), json::field("queueLength", &Status::queueLength),
                           json::field("busy", &Status::busy));
  return r;
}

Status status() {
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned time.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(
      0,
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  const fs::path dir = slot_dir();
  Status s;
  s.dir = dir.string();
  s.holder = read_view(dir / "holder", now);
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw: a missing queue folder simply yields no names.
  for (fs::directory_iterator it(dir / "queue", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(".tmp")) names.push_back(std::move(name));
  }
  // Directory order is unspecified, so the names' text order decides the queue; "10" would sort
  // before "9".
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (auto v = read_view(dir / "queue" / n, now)) {
      // Counts only the live waiters kept so far: with 001 live, 002 gone and 003 live, 003 gets
      // position 2.
      v->position = s.queue.size() + 1;
      s.queue.push_back(std::move(*v));
    }
  s.queueLength = s.queue.size();
  s.busy = s.holder.has_value();
  return s;
}

}  // namespace rez::build_slot
