/*
 * Keeps a short history of each seat's tool calls and judges from it whether the seat is stuck or
 * straying. Hook payloads come in raw or with their observation already read; both ways end in one
 * recording step that appends to a process-wide table under a single lock. A reader takes a copy
 * of a seat's history and passes it to the check, which never touches the table, so its file
 * system and pattern work holds no lock. The check tries repeated calls, repeated failures, edits
 * outside the scope and spending, in that order, and reports the first it finds.
 */
#include "orchestration/stall_watch/stall_watch.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

#include "orchestration/loopguard/observe.hpp"
#include "base/clock/clock.hpp"
#include "base/env/env.hpp"
#include "base/hash/hash.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::stall_watch {

namespace fs = std::filesystem;

namespace {

// Seats are looked up by any text, without a copy of the name.
struct SeatHash {
  using is_transparent = void;
  // Stored names and looked-up text are both hashed as views, so equal text lands in the same
  // bucket.
  std::size_t operator()(std::string_view seat) const { return std::hash<std::string_view>{}(seat); }
};

// One lock covers the map and the histories inside it, so a reference to an entry is good only
// while the lock is held.
struct Registry {
  std::mutex m;
  std::unordered_map<std::string, SeatCalls, SeatHash, std::equal_to<>> seats;
};
// Never deleted, so it stays usable while other static objects are being destroyed.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// Null if the value is not an object, lacks the key or holds something other than text there;
// callers need no checks of their own.
const json::Value* stall_text(const json::Value& v, std::string_view key) {
  const json::Value* f = v.is_object() ? v.find(key) : nullptr;
  return f && f->is_string() ? f : nullptr;
}

// The first line of the text that is not blank, without its line ending.
std::string stall_first_line(std::string_view in) {
  // "\r\n  error: x\r\nmore" gives "  error: x": the blank line is skipped and leading blanks are
  // kept.
  while (!in.empty()) {
    const auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim(line).empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return {};
}

std::string stall_hex(std::uint64_t v) {
  // Sixteen hex digits for 64 bits, plus the ending zero.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// "." and ".." resolved in text.
fs::path stall_normal(const fs::path& p) { return p.lexically_normal(); }

// Compares whole path components, not characters, so /a/bc is not within /a/b. Links are not
// followed.
bool stall_within(const fs::path& path, const fs::path& root) {
  auto a = stall_normal(path), b = stall_normal(root);
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

// Decides from the text alone whether a path may lie under the root. One that starts with "$" or
// "*" cannot be resolved here, so it counts as inside and is left to the later steps.
bool stall_touches_root(std::string_view raw, const fs::path& cwd, const fs::path& root) {
  const std::string t(text::trim(raw));
  if (t.starts_with("$") || t.starts_with("*")) return true;
  if (t.empty() || t == "/dev/null" || t.starts_with("/dev/") || t.starts_with("/proc/")) return false;
  fs::path p;
  if (t.starts_with("~")) {
    // "~/x" becomes x under HOME, with the slash dropped too: joining an absolute "/x" would
    // discard HOME.
    p = fs::path(env::raw("HOME").value_or("")) / (t.starts_with("~/") ? t.substr(2) : t.substr(1));
  } else {
    p = fs::path(t);
    if (p.is_relative()) p = cwd / p;
  }
  return stall_within(p, root);
}

// Climbs until a folder holds .git, which may be a file, as in a linked worktree. The root folder
// is its own parent, hence the second way out.
std::optional<fs::path> stall_repo_root(const fs::path& folder) {
  std::error_code ec;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / ".git", ec)) return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

// Redacts before clipping; a cut made first could split a secret so that it is no longer
// recognised.
std::string redacted(std::string_view in) { return loopguard::clip(loopguard::redact(in), 300); }

namespace {

bool stall_tool_event(const json::Value& payload) {
  const json::Value* name = stall_text(payload, "hook_event_name");
  return name && (name->as_string() == "PostToolUse" || name->as_string() == "PostToolUseFailure");
}

}  // namespace

namespace {

// The call of a tool-use payload already read, into the seat's history;
// `input_text` is its tool input as compact JSON, written here when empty.
void record_tool_call(const loopguard::ToolCallParts& parts, loopguard::HookObservation& event, std::string& input_text,
                      std::string_view seat);

// The members of a payload a call's record reads, in one walk (the first of
// a repeated key, as a lookup finds it), for a payload read elsewhere.
loopguard::ToolCallParts call_parts(const json::Value& payload) {
  // The pointers reach into the payload, which must outlive the result. The payload has to be an
  // object; record_event checks that beforehand.
  loopguard::ToolCallParts p;
  for (const auto& [key, value] : payload.as_object()) {
    const std::string_view k = key;
    if (k == "tool_input") {
      if (!p.input) p.input = &value;
    } else if (k == "tool_response") {
      if (!p.response) p.response = &value;
    } else if (k == "cwd") {
      if (!p.cwd) p.cwd = &value;
    }
  }
  if (p.cwd && !p.cwd->is_string()) p.cwd = nullptr;
  return p;
}

// The compact text of a call's input, kept per thread.
std::string& call_input_text() {
  thread_local std::string text;
  return text;
}

}  // namespace

void record_hook(const json::Value& payload, std::optional<std::string_view> seat) {
  if (!seat) return;
  // The reading takes tool events by their `hook_event_name` alone, as
  // record_event does, and writes the input's text once for both its
  // description and the call's hash.
  std::string& input_text = call_input_text();
  loopguard::ToolCallParts parts;
  auto ev = loopguard::read_tool_call(payload, input_text, parts);
  if (ev) record_tool_call(parts, *ev, input_text, *seat);
}

// Takes the observation by value because the recording step moves its fields out.
void record_event(const json::Value& payload, loopguard::HookObservation event, std::optional<std::string_view> seat) {
  if (!seat || !payload.is_object() || !stall_tool_event(payload)) return;
  if (event.kind != loopguard::Kind::Tool) return;
  std::string& input_text = call_input_text();
  // The text is reused by this thread, and record_tool_call writes it only when empty. Without
  // clearing it, this call would be hashed with the previous call's input.
  input_text.clear();
  record_tool_call(call_parts(payload), event, input_text, *seat);
}

namespace {

// The rarer steps of a recording stand apart, so the common one stays small.

// A failed call's failure signature; the event is this call's own, so its
// failure text is filled in place.
[[gnu::cold, gnu::noinline]] std::string call_failure(loopguard::HookObservation& ev, const json::Value* response) {
  // An error text already read is kept; otherwise the first line of stderr that is not blank
  // supplies it.
  if (ev.error.empty() && response && response->is_object())
    if (const json::Value* err = stall_text(*response, "stderr")) ev.error = stall_first_line(err->as_string());
  return loopguard::failure_key(ev);
}

// A seat's first call: its entry, made after the quietest seat leaves when
// kSeatsKept are kept. Under the registry's lock.
[[gnu::cold, gnu::noinline]] SeatCalls& new_seat(Registry& r, std::string_view seat) {
  // The seat whose newest call is the oldest leaves. An entry without calls counts as time 0 and
  // so goes first. Removing before adding keeps the table within kSeatsKept.
  if (r.seats.size() >= kSeatsKept) {
    auto quiet = r.seats.begin();
    std::int64_t oldest = INT64_MAX;
    for (auto it = r.seats.begin(); it != r.seats.end(); ++it) {
      const std::int64_t newest = it->second.calls.empty() ? 0 : it->second.calls.back().at_ms;
      if (newest < oldest) oldest = newest, quiet = it;
    }
    r.seats.erase(quiet);
  }
  return r.seats.try_emplace(std::string(seat)).first->second;
}

// Both ways of recording end here. The failure signature, the files and the hash are worked out
// before the lock is taken, so the lock covers just the table update.
void record_tool_call(const loopguard::ToolCallParts& parts, loopguard::HookObservation& event, std::string& input_text,
                      std::string_view seat) {
  loopguard::HookObservation* ev = &event;
  static const json::Value kNull;
  const json::Value* input = parts.input ? parts.input : &kNull;
  const json::Value *response = parts.response, *cwd = parts.cwd;
  bool failed = ev->failed;
  if (response && response->is_object()) {
    // A call reported as successful still counts as failed when its response carries a nonzero
    // exit code, as in {"exitCode":1}. A code that is not an integer is ignored.
    const json::Value* code = response->find("exitCode");
    if (!code) code = response->find("exit_code");
    if (code && code->is_integer())
      failed = failed || (code->kind() == json::Kind::Int ? code->as_int() != 0 : code->as_uint() != 0);
  }
  ToolCallEvent call;
  // Must run before the tool and the summary are moved out of the observation below, since the
  // signature is made from it.
  if (failed) call.failure = call_failure(*ev, response);
  const json::Value* path = input->is_object() ? stall_text(*input, "file_path") : nullptr;
  if (!path && input->is_object()) path = stall_text(*input, "notebook_path");
  // The input's own path stands in for the observation's edits. When there are no edits the call
  // lists no files, so a call that names a path without editing it cannot count as out of scope.
  if (path) {
    // An edit's own path, shown as it is, is the one file already.
    if (ev->edits.size() == 1 && ev->edits.front() == path->as_string())
      call.files = std::move(ev->edits);
    else if (!ev->edits.empty())
      call.files.push_back(path->as_string());
  } else {
    call.files = std::move(ev->edits);
  }
  call.tool = std::move(ev->tool);
  call.summary = std::move(ev->what);
  if (input_text.empty()) json::write_to(input_text, *input);
  // Tool and input together identify a call; check compares this hash to find repeats.
  hash::Hasher h;
  h.write_str(call.tool);
  h.write_str(input_text);
  call.call_hash = h.finish();
  call.at_ms = clock::now_unix_ms();
  auto& r = registry();
  std::lock_guard lk(r.m);
  auto at = r.seats.find(seat);
  SeatCalls& s = at != r.seats.end() ? at->second : new_seat(r, seat);
  // The seat keeps one folder, that of its latest call. check resolves the relative files of all
  // remembered calls against it, and a call without a folder clears it.
  if (cwd) {
    s.cwd = cwd->as_string();
  } else {
    s.cwd.clear();
  }
  s.calls.push_back(std::move(call));
  while (s.calls.size() > kCallsKept) s.calls.pop_front();
}

}  // namespace

// Returns a copy, so the caller can go on using it after the lock is released or the seat is gone.
std::optional<SeatCalls> snapshot(std::string_view seat) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  auto it = r.seats.find(seat);
  if (it == r.seats.end()) return std::nullopt;
  return it->second;
}

void forget(std::string_view seat) {
  auto& r = registry();
  std::lock_guard lk(r.m);
  if (auto it = r.seats.find(seat); it != r.seats.end()) r.seats.erase(it);
}

std::size_t seat_count() {
  auto& r = registry();
  std::lock_guard lk(r.m);
  return r.seats.size();
}

std::string glob_regex(std::string_view p) {
  std::string out = "^";
  for (std::size_t i = 0; i < p.size();) {
    if (p.compare(i, 3, "**/") == 0) {
      out += ".*/?";
      i += 3;
    } else if (p.compare(i, 2, "**") == 0) {
      out += ".*";
      i += 2;
    } else if (p[i] == '*') {
      out += "[^/]*";
      ++i;
    } else if (p[i] == '?') {
      out += "[^/]";
      ++i;
    } else {
      out += RE2::QuoteMeta(std::string(1, p[i]));
      ++i;
    }
  }
  return out + "$";
}

// Returns the first finding, so an earlier kind hides the later ones. The key names the cause,
// such as the call's hash or the file's path.
std::optional<StallNudge> check(const SeatCalls& calls, const std::vector<std::string>& scope, const CostShare& cost) {
  const auto& c = calls.calls;
  if (c.size() >= 5) {
    const ToolCallEvent& newest = c.back();
    bool same = true;
    // All of the last five must match the newest in tool and hash; one different call among them
    // breaks the run. Whether they failed does not matter.
    for (std::size_t i = c.size() - 5; i < c.size(); ++i)
      same = same && c[i].tool == newest.tool && c[i].call_hash == newest.call_hash;
    if (same)
      return StallNudge{"it made the same call 5 times in a row: " + newest.tool + " " + redacted(newest.summary),
                        "repeat:" + stall_hex(newest.call_hash), "repeat"};
  }
  std::map<std::string, std::size_t> counts;
  for (const auto& e : c)
    if (e.failure) ++counts[*e.failure];
  // Goes from the newest call back, so the failure reported is the latest one seen at least twice.
  // The two need not be next to each other.
  for (auto it = c.rbegin(); it != c.rend(); ++it) {
    if (!it->failure || counts[*it->failure] < 2) continue;
    const std::string& f = *it->failure;
    // Shows what follows the second colon: "a:b:c:d" becomes "c:d". With fewer than two colons the
    // signature is shown whole.
    std::string tail = f;
    if (auto a = f.find(':'); a != std::string::npos)
      if (auto b = f.find(':', a + 1); b != std::string::npos) tail = f.substr(b + 1);
    return StallNudge{"the same failure came back " + std::to_string(counts[f]) + " times: " + redacted(it->summary) +
                          " (" + redacted(tail) + ")",
                      "same-failure:" + f, "same-failure"};
  }
  if (!scope.empty()) {
    const fs::path cwd(calls.cwd);
    const fs::path root = stall_repo_root(cwd).value_or(cwd);
    std::error_code ec;
    // Links are resolved in the root here and in each file's folder below, so that the two can be
    // compared as text. If that fails, the unresolved root is used.
    fs::path canon_root = fs::canonical(root, ec);
    if (ec) canon_root = root;
    std::vector<std::unique_ptr<RE2>> patterns;
    RE2::Options opts;
    opts.set_log_errors(false);
    // A pattern that exceeds this memory limit fails to compile, and such a pattern matches no
    // file below.
    opts.set_max_mem(1 << 20);
    for (const auto& raw : scope) {
      std::string p(text::trim(raw));
      while (p.starts_with("./")) p.erase(0, 2);
      if (p.ends_with("/")) p += "**";
      patterns.push_back(std::make_unique<RE2>(p.empty() ? std::string("^$") : glob_regex(p), opts));
    }
    for (auto it = c.rbegin(); it != c.rend(); ++it)
      for (const auto& file : it->files) {
        fs::path full = fs::path(file).is_absolute() ? fs::path(file) : cwd / file;
        if (!stall_touches_root(file, cwd, root)) continue;
        // The file itself may be gone, so only its folder is resolved and the name is put back. If
        // the folder is gone too, the path stays as it was.
        if (auto parent = fs::canonical(full.parent_path(), ec); !ec) full = parent / full.filename();
        const std::string r = canon_root.string(), f = full.string();
        // The slash right after the root's length keeps /a/bc from passing as a file under /a/b.
        // Files outside the root are not reported.
        if (!(f.size() > r.size() && f.compare(0, r.size(), r) == 0 && f[r.size()] == '/')) continue;
        const std::string rel = f.substr(r.size() + 1);
        const bool in = std::any_of(patterns.begin(), patterns.end(),
                                    [&](const auto& re) { return re->ok() && RE2::FullMatch(rel, *re); });
        if (in) continue;
        std::string shown;
        for (const auto& s : scope) shown += (shown.empty() ? "" : ", ") + s;
        return StallNudge{"it edited " + rel + ", outside the node's files (" + shown + ")", "scope:" + rel, "scope"};
      }
  }
  // Starts at 80% of the cap: with a cap of 5.00, a spend of 4.50 is past 4.00 and is reported. A
  // zero cap means no check. The key stays the same while the figures in the message change.
  if (cost.present && cost.cap > 0 && cost.spent >= 0.8 * cost.cap) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "its API spend drifted to %.2f of the node's %.2f USD cap", cost.spent, cost.cap);
    return StallNudge{buf, "cost", "cost"};
  }
  return std::nullopt;
}

std::vector<std::string> node_files(const json::Value& node) {
  std::vector<std::string> out;
  if (!node.is_object()) return out;
  const json::Value* files = node.find("files");
  // The node's own list wins; meta is looked at only when the key is absent, so a "files" of the
  // wrong type gives an empty result.
  if (!files)
    if (const json::Value* meta = node.find("meta"); meta && meta->is_object()) files = meta->find("files");
  if (!files || !files->is_array()) return out;
  for (const auto& v : files->as_array()) {
    // Entries that are blank or not text are skipped and do not count toward the 100 kept. The
    // rest are returned untrimmed; check trims them when it builds its patterns.
    if (!v.is_string() || text::trim(v.as_string()).empty()) continue;
    out.push_back(v.as_string());
    if (out.size() == 100) break;
  }
  return out;
}

}  // namespace rez::stall_watch
