/*
 * Turns groups of terminals into JSON files and reads them back. Writing goes from write_group
 * through file_stem and a comparison with the file already there to write_private; reading goes
 * from read_all through the version check, the conversion of older seats and check_pane. Both
 * paths note the file's folder and stem in one process-wide set behind a mutex, and prune deletes
 * only files in that set, so it does nothing to a folder that this process has neither read nor
 * written. A file whose content cannot be used is renamed by quarantine and the rest are still
 * read.
 */
#include "seats/session_journal/files.hpp"
#include "seats/session_journal/groups.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/clock/clock.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/filesys/replace.hpp"
#include "base/json/parse.hpp"
#include "base/paths/paths.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "governance/agent_grants/store.hpp"
#include "service/logs/logs.hpp"

namespace rez::session_journal {

namespace fs = std::filesystem;

const json::Record<AgentInfo>& AgentInfo::json_record() {
  static const auto r = json::record<AgentInfo>("AgentInfo", json::field("kind", &AgentInfo::kind),
                                                json::field("conversationId", &AgentInfo::conversation_id).skip_if_empty())
                            .deny_unknown();
  return r;
}

// A file may leave out order, slot and startedAt, which then become 0, "center" and 0. It must
// give cols and rows although the struct starts them at 80 and 24: those values serve code that
// builds a Pane, not a file without a size.
const json::Record<Pane>& Pane::json_record() {
  static const auto r =
      json::record<Pane>("Pane", json::field("key", &Pane::key), json::field("order", &Pane::order).defaulted(),
                         json::field("slot", &Pane::slot).defaults_to(std::string(kDefaultSlot)),
                         json::field("profile", &Pane::profile), json::field("tabId", &Pane::tab_id).skip_if_empty(),
                         json::field("script", &Pane::script).skip_if_empty(), json::field("title", &Pane::title).skip_if_empty(),
                         json::field("cwd", &Pane::cwd), json::field("liveCwd", &Pane::live_cwd).skip_if_empty(),
                         json::field("cols", &Pane::cols).required(), json::field("rows", &Pane::rows).required(),
                         json::field("agent", &Pane::agent).skip_if_empty(), json::field("seat", &Pane::seat).skip_if_empty(),
                         json::field("startedAt", &Pane::started_at).defaulted(),
                         json::field("carried", &Pane::carried).skip_if_empty())
          .deny_unknown();
  return r;
}

// Members are written in this order, version first. parse_group reads through this table, while
// read_all picks the members out one by one, so that it can keep a file's good panes when another
// is bad.
const json::Record<Group>& Group::json_record() {
  static const auto r = json::record<Group>(
      "Group", json::field("version", &Group::version), json::field("bootId", &Group::boot_id),
      json::field("savedAt", &Group::saved_at), json::field("project", &Group::project),
      json::field("worktree", &Group::worktree).skip_if_empty(), json::field("panes", &Group::panes));
  return r;
}

// ---------------------------------------------------------------- names

std::string slug(std::string_view text, std::size_t max) {
  std::string out;
  bool sep = true;
  for (unsigned char c : text) {
    // Each turn adds at most one byte, so checking before it holds the limit. The cut may fall on
    // a separator: "abc-def" with 4 stops at "abc-" and the trim below leaves "abc".
    if (out.size() >= max) break;
    if (c >= 0x80 && (c & 0xC0) == 0x80) continue;  // the rest of a character already counted
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
      sep = false;
    } else if (!sep) {
      // Only the first character of a run gets here. In "café bar" the first byte of é writes the
      // "-", its second byte is skipped above, and the blank finds sep already set: "caf-bar".
      out.push_back('-');
      sep = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "p" : out;
}

// Tells checkouts apart whose slugs are equal. The result must stay the same from run to run: with
// another constant or step, write_group would make a second file beside the one a checkout already
// has.
std::string short_hash(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // The upper half is mixed into the lower so that all 64 bits count. For an empty text 0xcbf29ce4
  // ^ 0x84222325 gives 4fd0bfc1.
  auto folded = static_cast<std::uint32_t>((h ^ (h >> 32)) & 0xffffffffu);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", folded);
  return buf;
}

// At most 74 bytes: 40 for the project, "@" and 24 for the worktree, "-" and 8 for the hash. The
// slugs are there to be read and the hash makes the difference: /w/one/x and /w/two/x both show
// "@x" but hash differently.
std::string file_stem(std::string_view project, const std::optional<std::string>& worktree) {
  std::string stem = slug(project, 40);
  std::string hashed(project);
  if (worktree && !worktree->empty()) {
    std::string_view w = *worktree;
    std::string_view last = w;
    while (!last.empty() && last.back() == '/') last.remove_suffix(1);
    if (auto cut = last.rfind('/'); cut != std::string_view::npos) last.remove_prefix(cut + 1);
    if (last.empty()) last = w;
    stem += "@" + slug(last, 24);
    // Marks where the project ends. Without it project "a" with worktree "bc" and project "ab"
    // with worktree "c" would hash the same bytes.
    hashed += '\x1f';
    hashed += w;
  }
  return stem + "-" + short_hash(hashed);
}

bool is_name(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

bool is_plain_id(std::string_view text) {
  // This also refuses the empty text, which front() below relies on. The rule for the first
  // character then turns away "-a1" and ".x".
  if (!is_name(text, 128)) return false;
  char c = text.front();
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

namespace {

// Narrower than is_name, with no "." or ":" and at most 64 characters: "t.1" may be a pane's key
// but not its tab id.
bool is_tab_id(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool is_script_id(std::string_view t) { return !t.empty() && t.size() <= 300 && text::control_free(t); }

// An absolute folder of at most 4,096 bytes without NUL. The journal is
// a file anyone may edit, and a pane starts a program in this folder: a
// relative one would resolve against wherever the service happens to run.
bool is_folder(std::string_view p) {
  return !p.empty() && p.front() == '/' && p.size() <= 4096 && p.find('\0') == std::string_view::npos;
}

bool is_seat_text(std::string_view t) { return t.size() <= 128 && text::control_free(t); }

}  // namespace

json::Value older_seat(const json::Value& seat) {
  if (!seat.is_object()) return seat;
  const auto text = [&](std::string_view k) -> const json::Value* {
    const json::Value* v = seat.find(k);
    return v && v->is_string() ? v : nullptr;
  };
  json::Object out;
  // A "name" that is text wins over "agent". With neither as text, a "name" of another type is
  // still copied, so that the strict reading of the seat meets the wrong type and not a missing
  // name.
  if (const json::Value* name = text("name") ? text("name") : text("agent")) out.push_back("name", *name);
  else if (const json::Value* n = seat.find("name")) out.push_back("name", *n);
  for (const char* k : {"role", "view", "grant", "forAgent", "coordinator", "worktreeName", "loadout", "tier", "task"}) {
    const json::Value* v = seat.find(k);
    if (!v || v->is_null()) continue;
    if (std::string_view(k) == "grant" && v->is_string()) {
      // The grant's id, as the registry keeps it: its scope, from the store.
      // An empty id is no grant.
      if (v->as_string().empty()) continue;
      json::Object scope;
      json::Array toolsets, projects;
      std::optional<std::string> agent;
      // A grant still in the store gives its toolsets, projects and agent. One that is gone leaves
      // both lists empty, so the seat regains no scope by guesswork, and the agent comes from
      // "forAgent" when that is text.
      if (auto g = agent_grants::find_grant(v->as_string())) {
        for (const auto& t : g->toolsets) toolsets.push_back(json::Value(t));
        for (const auto& pr : g->projects) projects.push_back(json::Value(pr));
        agent = g->agent;
      } else if (const json::Value* f = text("forAgent")) {
        agent = f->as_string();
      }
      scope.push_back("toolsets", json::Value(std::move(toolsets)));
      scope.push_back("projects", json::Value(std::move(projects)));
      if (agent) scope.push_back("agent", *agent);
      out.push_back(k, json::Value(std::move(scope)));
      continue;
    }
    out.push_back(k, *v);
  }
  return json::Value(std::move(out));
}

// Only the first failure is returned, so the order of the checks decides what is reported: a pane
// with cwd "rel" and one column is refused for its cwd.
std::optional<std::string> check_pane(const Pane& p) {
  const auto q = [](std::string_view v) { return json::quote(v); };
  if (!is_name(p.key, 100)) return "the key " + q(p.key) + " is not a name";
  if (p.slot != "center" && p.slot != "dock") return "the slot " + q(p.slot) + " is neither center nor dock";
  if (!is_name(p.profile, 64)) return "the profile " + q(p.profile) + " is not a catalogue id";
  if (p.tab_id && !is_tab_id(*p.tab_id)) return "the tab id " + q(*p.tab_id) + " is not a tab id";
  if (p.script && !is_script_id(*p.script)) return std::string("the run script id is not an id");
  if (!is_folder(p.cwd)) return std::string("cwd is not an absolute path");
  if (p.live_cwd && !is_folder(*p.live_cwd)) return std::string("liveCwd is not an absolute path");
  if (p.cols < 2 || p.cols > 1024 || p.rows < 2 || p.rows > 512)
    return "the size " + std::to_string(p.cols) + "x" + std::to_string(p.rows) + " is not a terminal's";
  if (p.agent) {
    if (!is_name(p.agent->kind, 32)) return "the agent kind " + q(p.agent->kind) + " is not a kind";
    if (p.agent->conversation_id && !is_plain_id(*p.agent->conversation_id))
      return std::string("the conversation id is not an id");
  }
  if (p.seat) {
    // The seat's name is an agent name and its other texts are short and
    // free of control characters.
    if (auto ok = agent_grants::check_agent_name(p.seat->name); !ok) return "the seat's name: " + ok.error().message;
    const std::pair<const std::optional<std::string>*, const char*> texts[] = {{&p.seat->view, "view"},
                                                                              {&p.seat->role, "role"},
                                                                              {&p.seat->coordinator, "coordinator"},
                                                                              {&p.seat->worktree_name, "worktree name"}};
    for (const auto& [v, label] : texts)
      if (*v && !is_seat_text(**v)) return std::string("the seat's ") + label + " is not a name";
  }
  return std::nullopt;
}

// Leaves out version, bootId and savedAt, so a new boot alone does not cause a write. A pane's
// startedAt does count.
json::Value identity_value(const Group& g) {
  json::Object o;
  o.push_back("project", g.project);
  o.push_back("worktree", g.worktree ? json::Value(*g.worktree) : json::Value(nullptr));
  json::Array panes;
  for (const auto& p : g.panes) panes.push_back(json::to_value(p));
  o.push_back("panes", json::Value(std::move(panes)));
  return json::Value(std::move(o));
}

std::string render_group(const Group& g) { return json::write_pretty(json::to_value(g)); }

// ---------------------------------------------------------------- files

Result<std::string, std::string> read_small_file(const fs::path& path, std::size_t cap) {
  auto r = filesys::read_regular(path, cap, true);
  if (r.bytes) return std::move(*r.bytes);
  if (r.error == EINVAL) return std::unexpected(std::string("not a regular file"));
  if (r.error == EFBIG) return std::unexpected("larger than " + std::to_string(cap) + " bytes");
  return std::unexpected(std::error_code(r.error, std::generic_category()).message());
}

namespace {

constexpr std::size_t kFileCap = 8u << 20;  // a journal of hundreds of panes is far below this

// The files this process has read or written, as folder and stem without ".json". The set lives in
// memory only and nothing is taken out of it, so a stem stays noted after its file is deleted.
// Hold mu around each use of paths.
struct Written {
  std::mutex mu;
  std::set<std::string> paths;
};
Written& written() {
  // Allocated and not deleted, so it can still be used while static objects are being destroyed at
  // exit.
  static Written* w = new Written();
  return *w;
}

std::string name_text(const fs::path& p) { return p.filename().string(); }

void skip_ws(std::string_view text, std::size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
}

// The items of an object's text (keyed: each key with the text of its
// value) or of an array's (each element's text, with no key), in order;
// none when the text is not such a value.
using ItemTexts = std::vector<std::pair<std::string, std::string_view>>;
// parse_prefix finds where each item ends, and the walk goes on from there. {"a": 1, "b": [2]}
// gives a with 1 and b with [2]; a key given twice gives two items. The views point into text,
// which must outlive them. What follows the closing bracket is not looked at.
std::optional<ItemTexts> item_texts(std::string_view text, bool keyed) {
  const char open = keyed ? '{' : '[', close = keyed ? '}' : ']';
  ItemTexts out;
  std::size_t i = 0, used = 0;
  skip_ws(text, i);
  if (i >= text.size() || text[i] != open) return std::nullopt;
  ++i;
  skip_ws(text, i);
  if (i < text.size() && text[i] == close) return out;
  for (;;) {
    skip_ws(text, i);
    std::string key;
    if (keyed) {
      auto k = json::parse_prefix(text.substr(i), &used);
      if (!k || !k->is_string()) return std::nullopt;
      key = k->as_string();
      i += used;
      skip_ws(text, i);
      if (i >= text.size() || text[i] != ':') return std::nullopt;
      ++i;
      skip_ws(text, i);
    }
    if (!json::parse_prefix(text.substr(i), &used)) return std::nullopt;
    out.emplace_back(std::move(key), text.substr(i, used));
    i += used;
    skip_ws(text, i);
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i >= text.size() || text[i] != close) return std::nullopt;
    return out;
  }
}

// The text of each element of the top-level "panes" array (of its last
// occurrence, the one the parsed value keeps), so that each pane can be read
// as text, where a member given twice is refused; empty when the text is not
// such an object.
std::vector<std::string_view> pane_texts(std::string_view text) {
  auto members = item_texts(text, true);
  if (!members) return {};
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->first != "panes") continue;
    std::vector<std::string_view> out;
    if (auto elements = item_texts(it->second, false))
      for (const auto& e : *elements) out.push_back(e.second);
    return out;
  }
  return {};
}

// A version-1 pane's text with its seat (its last "seat" member) in the
// form SeatMeta reads; everything else as it was, so that a member given
// twice is still refused.
std::string older_pane_text(std::string_view text) {
  auto members = item_texts(text, true);
  if (!members) return std::string(text);
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->first != "seat") continue;
    auto seat = json::parse(it->second);
    if (!seat || seat->is_null()) break;
    // The seat's text is a view into the pane's text, so the difference of the pointers is its
    // offset. Only that stretch is replaced: {"seat":{"agent":"w1"},"cols":80} becomes
    // {"seat":{"name":"w1"},"cols":80}. An earlier "seat" stays in place as a duplicate.
    const auto at = static_cast<std::size_t>(it->second.data() - text.data());
    return std::string(text.substr(0, at)) + json::write(older_seat(*seat)) +
           std::string(text.substr(at + it->second.size()));
  }
  return std::string(text);
}

// A version-1 pane from a parsed value, its seat as older_pane_text makes it.
json::Value older_pane_value(json::Value pane) {
  if (json::Object* o = pane.get_object())
    if (const json::Value* seat = o->find("seat"); seat && !seat->is_null()) o->set("seat", older_seat(*seat));
  return pane;
}

// The file as a group (strict panes; a version-1 file's seats read as
// older_seat makes them), or none.
std::optional<Group> parse_group(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  const json::Value* version = v->find("version");
  // Seats are converted in place, but the group keeps the file's own version number. write_group
  // compares that number and so writes an older file again.
  if (version && version->kind() == json::Kind::Uint && version->as_uint() < kJournalVersion)
    if (json::Value* panes = v->get_object()->find("panes"); panes && panes->is_array())
      for (json::Value& pane : panes->as_array()) pane = older_pane_value(std::move(pane));
  // One pane that does not read makes the whole group none, where read_all would drop just that
  // pane. write_group then writes over the file, and prune leaves it alone.
  auto g = json::from_value<Group>(*v);
  if (!g) return std::nullopt;
  return std::move(*g);
}

}  // namespace

Status write_private(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return fail("write " + path.string() + ": no folder");
  // The sessions and history folders are the user's alone, whatever the umask.
  if (const auto ec = paths::create_private_dirs(parent)) return fail("create " + parent.string() + ": " + ec.message());
  return paths::write_atomic(path, bytes, 0600);
}

// The key is the text of the path, not the file behind it. The same folder spelled another way is
// another entry, so callers have to keep to one spelling.
void note_written(const fs::path& folder, std::string_view stem) {
  auto& w = written();
  std::lock_guard lk(w.mu);
  w.paths.insert((folder / std::string(stem)).string());
}

bool was_written(const fs::path& folder, std::string_view stem) {
  auto& w = written();
  std::lock_guard lk(w.mu);
  return w.paths.contains((folder / std::string(stem)).string());
}

Result<bool> write_group(const fs::path& folder, const Group& g) {
  std::string stem = file_stem(g.project, g.worktree);
  fs::path path = folder / (stem + ".json");
  if (auto old = read_small_file(path, kFileCap)) {
    // An older file is written again in today's form even when it holds the same terminals.
    if (auto had = parse_group(*old); had && had->version == g.version && identity_value(*had) == identity_value(g))
      return false;
  }
  // The note follows only a write that succeeded. The early return above adds none: such a file is
  // noted only if read_all or an earlier write did so.
  if (auto w = write_private(path, render_group(g)); !w) return std::unexpected(w.error());
  note_written(folder, stem);
  return true;
}

void prune(const fs::path& folder, const std::set<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // Names are gathered before anything is removed, since it is unspecified whether a running
  // directory iterator sees such changes.
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  for (const auto& f : files) {
    std::string stem = f.stem().string();
    // A file that this process has neither read nor written stays, even when its stem is not in
    // keep.
    if (keep.contains(stem) || !was_written(folder, stem)) continue;
    auto text = read_small_file(f, kFileCap);
    if (!text || !parse_group(*text)) continue;
    fs::remove(f, ec);
  }
}

std::optional<fs::path> quarantine(const fs::path& file) {
  std::string name = name_text(file);
  // "x.json" becomes "x.json.corrupt-" and the time. Its extension is then no longer ".json", so
  // read_all and prune pass it over.
  fs::path moved = file.parent_path() / (name + ".corrupt-" + std::to_string(clock::now_unix_ms()));
  std::error_code ec;
  fs::rename(file, moved, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> copies;
  fs::directory_iterator it(file.parent_path(), ec);
  if (!ec) {
    const std::string prefix = name + ".corrupt-";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (name_text(it->path()).starts_with(prefix)) copies.push_back(it->path());
    }
  }
  // Folder and prefix are the same and the millisecond counts have equal length, so the order as
  // text is the order in time, oldest first.
  std::sort(copies.begin(), copies.end());
  // With four copies i = 0 passes (4 > 3) and i = 1 does not (3 > 3). The loop ends once three or
  // fewer are left, so the unsigned difference cannot wrap.
  for (std::size_t i = 0; copies.size() - i > 3; ++i) fs::remove(copies[i], ec);
  return moved;
}

JournalRead read_all(const fs::path& folder) {
  JournalRead out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  auto archive = [&](const fs::path& f) {
    if (auto moved = quarantine(f)) out.archived.push_back(*moved);
  };
  for (const auto& f : files) {
    const std::string name = name_text(f);
    auto text = read_small_file(f, kFileCap);
    // A file that cannot be read, such as a FIFO or one over the cap, keeps its name. Only content
    // that was read and found wrong is archived.
    if (!text) {
      logs::warn("journal", "cannot read " + name + ": " + text.error());
      continue;
    }
    auto v = json::parse(*text);
    if (!v) {
      logs::warn("journal", name + " does not parse (" + v.error().text() + "); archived, and the others are read");
      archive(f);
      continue;
    }
    const json::Value* version = v->is_object() ? v->find("version") : nullptr;
    if (!version || version->kind() != json::Kind::Uint || version->as_uint() == 0) {
      archive(f);
      continue;
    }
    // Not noted as read either, so prune will not delete it.
    if (version->as_uint() > kJournalVersion) {
      logs::warn("journal", name + " is from a newer version (" + std::to_string(version->as_uint()) +
                                "); left as it is");
      continue;
    }
    const json::Value* project = v->find("project");
    const json::Value* panes = v->find("panes");
    if (!project || !project->is_string() || !panes || !panes->is_array()) {
      archive(f);
      continue;
    }
    // version keeps its initial value, today's, for an older file too, because its seats are
    // converted below.
    Group g;
    std::set<std::string> keys;
    const auto& entries = panes->as_array();
    // Each pane is read from its own text: the parsed value would have kept
    // the last of a member given twice without a word.
    const auto texts = pane_texts(*text);
    // Texts and entries are matched by index, which needs equal counts; otherwise the parsed
    // values are used.
    const bool as_text = texts.size() == entries.size();
    const bool older = version->as_uint() < kJournalVersion;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto pane = as_text ? (older ? json::read<Pane>(older_pane_text(texts[i])) : json::read<Pane>(texts[i]))
                          : json::from_value<Pane>(older ? older_pane_value(entries[i]) : entries[i]);
      std::optional<std::string> reason;
      if (!pane)
        reason = pane.error().detail();
      else
        reason = check_pane(*pane);
      if (reason) {
        logs::warn("journal", name + ": entry " + std::to_string(i) + " refused: " + *reason);
        out.refused.push_back(RefusedEntry{name, *reason, i});
        continue;
      }
      // Only a pane that passed claims its key, so a refused one does not block a later good one.
      // A repeated key is dropped without an entry in refused.
      if (!keys.insert(pane->key).second) continue;  // the first of one key stays
      g.panes.push_back(std::move(*pane));
    }
    // By order, then by start time, with ties left as the file had them. It comes after the loop
    // because a refusal names the pane's index in the file.
    std::stable_sort(g.panes.begin(), g.panes.end(), [](const Pane& a, const Pane& b) {
      return a.order != b.order ? a.order < b.order : a.started_at < b.started_at;
    });
    note_written(folder, f.stem().string());
    const json::Value* boot = v->find("bootId");
    const json::Value* saved = v->find("savedAt");
    const json::Value* worktree = v->find("worktree");
    g.boot_id = boot && boot->is_string() ? boot->as_string() : std::string();
    g.saved_at = 0;
    // A whole number may come as either kind. One above the signed 64-bit range leaves the 0, as
    // does a missing or mistyped savedAt.
    if (saved && saved->kind() == json::Kind::Int) g.saved_at = saved->as_int();
    if (saved && saved->kind() == json::Kind::Uint && saved->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
      g.saved_at = static_cast<std::int64_t>(saved->as_uint());
    g.project = project->as_string();
    if (worktree && worktree->is_string()) g.worktree = worktree->as_string();
    out.groups.push_back(std::move(g));
  }
  return out;
}

}  // namespace rez::session_journal

REZ_JSON_RECORD(rez::session_journal::AgentInfo);
REZ_JSON_RECORD(rez::session_journal::Pane);
