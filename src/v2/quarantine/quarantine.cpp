/*
 * Turns a reader's failure sentence into a line and a reason, passes both to the watch store's
 * list of unreadable files, and tells one listener about changes. report_file and clear_file call
 * announce when the store returns true. announce derives the project and the relative path from
 * the file path and calls the listener kept in a slot shared by the whole process. files_report
 * goes the other way: it reads the store's list back and turns the rows of one project into JSON.
 */
#include "v2/quarantine/quarantine.hpp"

#include <charconv>
#include <mutex>
#include <sys/stat.h>

#include "service/bus/bus.hpp"
#include "base/text/text.hpp"
#include "store/handle/handle.hpp"
#include "store/watch/watch.hpp"

namespace rez::quarantine {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// from_chars accepts no leading plus, so one is dropped first: "+12" gives 12. The number must
// fill the whole text, so "3a" gives nothing, and neither does "-3" or a value past 64 bits.
std::optional<std::uint64_t> line_number(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [at, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || at != s.data() + s.size()) return std::nullopt;
  return n;
}

struct Slot {
  std::mutex m;
  Listener listener;
};
Slot& slot() {
  static Slot s;
  return s;
}

// stat follows links, so a link to a regular file counts; any stat error reads as no marker.
bool holds_marker(const fs::path& folder) {
  struct stat sb;
  return ::stat((folder / "rez.json").c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

void announce(const fs::path& file) {
  Listener l;
  {
    auto& s = slot();
    // The listener is copied under the lock and called after it is released, so a listener may
    // itself call set_listener without deadlock.
    std::lock_guard lk(s.m);
    l = s.listener;
  }
  if (!l) return;
  fs::path root = project_root_of(file);
  auto project = last_name(root);
  auto rel = store::watch::rel_path(root, file);
  if (project && rel) l(*project, *rel);
}

}  // namespace

Found line_and_reason(std::string_view sentence) {
  const Found whole{1, std::string(trim(sentence))};
  auto open = sentence.find("(line ");
  if (open == std::string_view::npos) return whole;
  std::string_view after = sentence.substr(open + 6);
  auto colon = after.find(": ");
  if (colon == std::string_view::npos) return whole;
  auto n = line_number(after.substr(0, colon));
  if (!n) return whole;
  std::string_view rest = after.substr(colon + 2);
  // A reason may hold parentheses, so the end is the first ")" followed by a space and a dash,
  // else the last ")", else the end of the sentence: "a (nested) reason) and more" gives "a
  // (nested) reason".
  auto end = rest.find(") \u2014");
  if (end == std::string_view::npos) end = rest.rfind(')');
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return Found{*n, std::string(trim(rest))};
}

Found report_file(const fs::path& file, std::string_view sentence) {
  Found f = line_and_reason(sentence);
  if (store::watch::mark_unreadable(file, project_root_of(file), f.line, f.reason)) announce(file);
  return f;
}

void clear_file(const fs::path& file) {
  if (store::watch::clear_unreadable(file)) announce(file);
}

fs::path project_root_of(const fs::path& file) {
  fs::path own = file.parent_path();
  fs::path at = own;
  for (int i = 0; i < 6 && !at.empty(); ++i) {
    if (holds_marker(at)) return at;
    fs::path up = at.parent_path();
    // The parent of a file system root is the root itself; without this stop it would be looked at
    // again until the count ran out.
    if (up == at) break;
    at = up;
  }
  return own;
}

std::optional<std::string> last_name(const fs::path& path) {
  fs::path p = path;
  // A path with a trailing slash has no filename, so "a/p/" is first cut to "a/p".
  if (!p.empty() && !p.has_filename()) p = p.parent_path();
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == ".." || !text::valid_utf8(name)) return std::nullopt;
  return name;
}

void set_listener(Listener listener) {
  auto& s = slot();
  std::lock_guard lk(s.m);
  s.listener = std::move(listener);
}

void announce_on_bus() {
  set_listener([](const std::string& project, const std::string& rel) { bus::notify_project(project, "quarantine", rel); });
}

std::string kind_name(std::string_view rel) {
  using K = store::watch::PathKind::Kind;
  auto k = store::watch::classify(rel);
  if (!k) return "file";
  switch (k->kind) {
    case K::Task: return "task";
    case K::Record: return "record";
    case K::Prd: return "prd";
    case K::Scope: return "scope";
    case K::Brainstorm: return "brainstorm";
    case K::Comment: return "comment";
    case K::AttachmentFile: return "attachment";
    case K::HandoffFile: return "handoff";
    case K::Document: return "document";
    default: return "file";
  }
}

json::Value row_json(const Noted& n) {
  json::Object o;
  o.push_back("path", n.rel);
  o.push_back("kind", kind_name(n.rel));
  o.push_back("line", n.line);
  o.push_back("message", n.reason);
  o.push_back("since", n.since);
  return o;
}

json::Value files_report(const fs::path& project_folder) {
  json::Array files;
  // Both sides go through root_key, so another spelling of the same folder still matches.
  const fs::path want = store::root_key(project_folder);
  for (const auto& u : store::watch::list_unreadable()) {
    if (store::root_key(u.root) != want) continue;
    // A negative time becomes 0; cast directly, -1 would turn into the largest 64-bit number.
    files.push_back(row_json({u.rel, u.line, u.reason, u.first_ms < 0 ? 0 : static_cast<std::uint64_t>(u.first_ms)}));
  }
  return json::Object{{"files", std::move(files)}};
}

}  // namespace rez::quarantine
