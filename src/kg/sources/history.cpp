/*
 * Turns a project's recent activity into graph nodes, chunks and edges. collect first reads the
 * changelog, whose entries become events, then the known agent sessions whose folder lies under
 * one of the project's roots, then the hand-offs, which point at the latest of those sessions and
 * so must come after them. Edges to changed or mentioned things are made only when the context's
 * has_node confirms the node. The seq number of an entry names its event, moves the cursor and
 * decides which older events an incremental run removes.
 */
#include "kg/sources/history.hpp"

#include <algorithm>

#include "base/text/text.hpp"
#include "terminals/hook_channel/registry.hpp"
#include "terminals/handoff_log/handoff_log.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"
#include "repo/worktrees/registry.hpp"
#include "zid/graph_store/graph_store.hpp"
#include "project/changelog/changelog.hpp"
#include "v2/project_records/ids.hpp"
#include "v2/project_records/records.hpp"

namespace rez::sources {

namespace {

constexpr std::size_t kHistoryWindow = 1000;

const std::string* history_text(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

std::uint64_t history_seq(const json::Value& entry) {
  std::uint64_t n = 0;
  if (const auto* s = entry.find("seq"); s && s->get_u64(n)) return n;
  return 0;
}

// Collections come in singular or plural, while node ids use the singular kind, so bugs with b7
// leads to bug:b7. An unlisted collection becomes record.
std::string history_record_kind(std::string_view c) {
  if (c == "adr") return "adr";
  if (c == "bug" || c == "bugs") return "bug";
  if (c == "debt") return "debt";
  if (c == "design") return "design";
  if (c == "screen" || c == "screens") return "screen";
  if (c == "change" || c == "changes") return "change";
  if (c == "charter") return "charter";
  if (c == "release" || c == "releases") return "release";
  return "record";
}

// Whether the folder lies under one of the roots, component by component.
bool history_under(const fs::path& folder, const std::vector<fs::path>& roots) {
  for (const auto& r : roots) {
    auto a = folder.begin();
    auto b = r.begin();
    for (; b != r.end() && a != folder.end() && *a == *b; ++a, ++b) {}
    // Reaching the end of the root means all its components matched, so /a/side-tree-2 is not
    // under /a/side-tree. A root written with a trailing slash ends in an empty component, which
    // counts as the end too.
    if (b == r.end() || (b != r.end() && b->empty() && std::next(b) == r.end())) return true;
  }
  return false;
}

fs::path history_canonical(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  // A path that can't be resolved, such as a folder that is gone, is compared as it was given.
  return ec ? p : c;
}

// The number of an event node's id: "event:" and a decimal number within 64
// bits, led by one "+" at most.
std::optional<std::uint64_t> history_event_number(std::string_view id) {
  if (!id.starts_with("event:")) return std::nullopt;
  return text::parse_u64(id.substr(6));
}

// The events this source wrote before whose number fell below the window.
std::vector<std::string> history_fallen_out(graph_store::GraphStore* store, std::uint64_t first) {
  std::vector<std::string> gone;
  if (!store) return gone;
  auto rows = store->nodes_of_source("history");
  // Without a store or its rows the list stays empty, so nothing is removed on a guess.
  if (!rows) return gone;
  for (const auto& r : *rows) {
    if (r.kind != "event") continue;
    if (auto n = history_event_number(r.id); n && *n < first) gone.push_back(r.id);
  }
  return gone;
}

}  // namespace

// Tries the words from left to right and returns at the first one that passes every test. In "see
// bug_3, then _task_12_" the word see has no underscore, bug_3 asks for bug:bug_3 and is passed
// over if the graph lacks it, and _task_12_ is stripped to task_12, which asks for task:task_12.
// Without has_node nothing is ever found.
std::optional<std::string> history_mention(std::string_view summary, const SourceContext& cx) {
  std::size_t at = 0;
  while (at < summary.size()) {
    // Words: runs of letters, digits, "_" and the bytes of characters beyond ASCII.
    const auto in_word = [&](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x80 || std::isalnum(u) || c == '_';
    };
    while (at < summary.size() && !in_word(summary[at])) ++at;
    std::size_t end = at;
    while (end < summary.size() && in_word(summary[end])) ++end;
    std::string_view word = summary.substr(at, end - at);
    // The position moves on before the word is judged, so each continue below goes to the next
    // word instead of looping on this one.
    at = end;
    while (!word.empty() && word.front() == '_') word.remove_prefix(1);
    while (!word.empty() && word.back() == '_') word.remove_suffix(1);
    // The last underscore splits the word, and the prefix may hold no other, so a_b_1 is refused
    // through its prefix a_b.
    const auto cut = word.rfind('_');
    if (cut == std::string_view::npos) continue;
    const std::string_view prefix = word.substr(0, cut), number = word.substr(cut + 1);
    const auto ascii_alnum = [](char c) { return static_cast<unsigned char>(c) < 0x80 && std::isalnum(static_cast<unsigned char>(c)); };
    if (prefix.empty() || !std::isalpha(static_cast<unsigned char>(prefix.front())) ||
        static_cast<unsigned char>(prefix.front()) >= 0x80 || !std::all_of(prefix.begin(), prefix.end(), ascii_alnum)) {
      continue;
    }
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string id = std::string(prefix) + ":" + std::string(word);
    if (cx.has_node && cx.has_node(id)) return id;
  }
  return std::nullopt;
}

// The order of the keys here decides, not their order in the arguments, and a value that is no
// text is passed over: an id of 5 beside the name n gives the tool and n.
std::string history_event_title(std::string_view tool, const json::Value& args) {
  for (const char* key : {"id", "name", "path", "stage", "collection"}) {
    if (const auto* t = history_text(args, key)) return std::string(tool) + " " + *t;
  }
  return std::string(tool);
}

// Builds a node id from the argument that names the thing and hands it back only if has_node knows
// it, so no edge leads to a node the graph lacks. An unlisted tool or a missing argument gives
// none.
std::optional<std::string> history_target(std::string_view tool, const json::Value& args, const SourceContext& cx) {
  const auto found = [&](std::string id) -> std::optional<std::string> {
    if (cx.has_node && cx.has_node(id)) return id;
    return std::nullopt;
  };
  const auto arg = [&](const char* key) { return history_text(args, key); };
  const auto path_node = [&](const std::string* p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    // A path may be stored as a file or as a document, and the file wins when both exist.
    if (auto f = found("file:" + *p)) return f;
    return found("doc:" + *p);
  };
  if (tool == "check_run") {
    if (const auto* a = arg("runId")) return found("check_run:" + *a);
  } else if (tool == "comment_add" || tool == "comment_remove") {
    if (const auto* a = arg("id")) return found("comment:" + *a);
  } else if (tool == "attachment_add" || tool == "attachment_remove") {
    if (const auto* a = arg("id")) return found("attachment:" + *a);
  } else if (tool == "recipe_step") {
    if (const auto* a = arg("stepId")) return found("step:" + *a);
  } else if (tool == "process_stage_done") {
    if (const auto* a = arg("stage")) return found("stage:" + *a);
  } else if (tool == "release_cut") {
    if (const auto* a = arg("id"); a && !a->empty()) return found("release:" + *a);
  } else if (tool == "repo_create" || tool == "repo_file_write" || tool == "repo_blob_write" || tool == "repo_delete") {
    return path_node(arg("path"));
  } else if (tool == "repo_rename") {
    return path_node(arg("to"));
  } else if (tool == "record_create" || tool == "record_patch" || tool == "record_delete" || tool == "record_move") {
    const auto* c = arg("collection");
    const auto* id = arg("id");
    if (!c || !id) return std::nullopt;
    if (*c == "technology") {
      if (!cx.project) return std::nullopt;
      const auto& tech = cx.project->technology;
      // A technology must also stand in the project's own list, so a node left in the graph after
      // its removal there gets no edge.
      if (std::none_of(tech.begin(), tech.end(), [&](const auto& t) { return t.id == *id; })) return std::nullopt;
      return found("tech:" + *id);
    }
    return found(history_record_kind(*c) + ":" + *id);
  }
  return std::nullopt;
}

Result<SourceOutput> HistorySource::collect(const SourceContext& cx) const {
  const std::string project_node = "project:" + cx.project_id;
  auto log = changelog::read_all(cx.root, cx.project_id);
  if (!log) return std::unexpected(log.error());
  // With 1005 entries the start is 5, so the last 1000 are read; a shorter log is read from 0.
  const std::size_t start = log->size() > kHistoryWindow ? log->size() - kHistoryWindow : 0;
  std::optional<std::uint64_t> last;
  if (cx.cursor && cx.cursor->is_object()) {
    std::uint64_t n = 0;
    if (const auto* s = cx.cursor->find("seq"); s && s->get_u64(n)) last = n;
  }
  const bool incremental = cx.mode != jobs::JobMode::Full;
  // A full run writes the whole window whatever the cursor says, and so does an incremental run
  // whose cursor is missing or has no usable seq.
  const bool skip = incremental && last.has_value();
  // Starting from the old cursor keeps it from falling back when no newer entry is found.
  std::uint64_t high = last.value_or(0);
  SourceOutput out;
  auto& b = out.batch;
  const auto add_node = [&](model::Node n, std::string chunk) {
    b.chunks.push_back(node_chunk(n.id, 0, std::move(chunk)));
    b.nodes.push_back(std::move(n));
  };
  for (std::size_t i = start; i < log->size(); ++i) {
    const json::Value& e = (*log)[i];
    const std::uint64_t seq = history_seq(e);
    high = std::max(high, seq);
    if (skip && seq <= *last) continue;
    const std::string* tool_p = history_text(e, "tool");
    const std::string tool = tool_p ? *tool_p : "?";
    const json::Value* args_p = e.find("args");
    const json::Value args = args_p ? *args_p : json::Value(json::Object{});
    const std::string* actor = history_text(e, "actor");
    const std::string* ts = history_text(e, "ts");
    const std::string title = history_event_title(tool, args);
    model::Node n;
    n.id = "event:" + std::to_string(seq);
    n.kind = "event";
    n.title = title;
    n.summary = title;
    n.props.push_back("tool", tool);
    if (actor && !actor->empty()) n.props.push_back("actor", *actor);
    n.source = "history";
    n.origin = json::Value(json::Object{});
    n.updated_at = ts && !ts->empty() ? *ts : time::now_rfc3339();
    const std::string id = n.id;
    add_node(std::move(n), "[event · " + title + "]\ntool: " + tool + "\nactor: " + (actor ? *actor : std::string()) +
                               "\nargs: " + json::write(args));
    if (auto target = history_target(tool, args, cx)) b.edges.push_back(plain_edge(id, *target, "changed", "history"));
  }

  std::vector<fs::path> roots;
  if (cx.repo) {
    roots.push_back(history_canonical(*cx.repo));
    // The repository's other worktrees belong to the project too.
    if (auto trees = worktrees::list_worktrees(*cx.repo)) {
      for (const auto& t : *trees) roots.push_back(history_canonical(t.path));
    }
  }
  if (auto dir = project::project_dir(cx.root, cx.project_id)) roots.push_back(history_canonical(*dir));
  std::optional<std::pair<std::int64_t, std::string>> latest;
  if (!roots.empty()) {
    for (const auto& s : hooks::known_sessions()) {
      if (!history_under(history_canonical(s.cwd), roots)) continue;
      // The time is in milliseconds; a negative one becomes 0, as the cast to unsigned would turn
      // it into a huge number.
      const std::int64_t at_ms = std::max<std::int64_t>(0, s.updated_at);
      const std::string at = time::rfc3339_from_unix_secs(static_cast<std::uint64_t>(at_ms / 1000));
      model::Node n;
      n.id = "session:" + s.session_id;
      n.kind = "session";
      n.title = s.title ? *s.title : s.prompt ? *s.prompt : s.session_id;
      n.summary = s.cwd;
      n.status = s.ended ? "ended" : "active";
      if (s.tab_id) n.props.push_back("tab_id", *s.tab_id);
      if (s.transcript_path) n.props.push_back("transcript_path", *s.transcript_path);
      n.props.push_back("updated_at", at);
      n.props.push_back("agent_status", std::string(hooks::status_word(s.status)));
      n.source = "history";
      n.origin = origin_of("session", s.session_id);
      n.updated_at = at;
      const std::string id = n.id;
      add_node(std::move(n), "[session · " + s.session_id + "]\ncwd: " + s.cwd + "\nstatus: " +
                                 (s.ended ? "ended" : "active"));
      b.edges.push_back(plain_edge(id, project_node, "ran_in", "history"));
      // Only sessions that passed the folder test reach this, and equal times keep the first one.
      if (!latest || at_ms > latest->first) latest = std::pair{at_ms, s.session_id};
    }
  }

  auto handoffs = handoffs::load(cx.root, cx.project_id);
  if (!handoffs) {
    out.warnings.push_back("history: could not read handoffs — " + handoffs.error().message);
  } else {
    for (const auto& h : handoffs->items) {
      std::string title;
      std::size_t chars = 0, at = 0;
      while (at < h.summary.size() && chars < 80) {
        // Steps over one character: its first byte, then the UTF-8 continuation bytes of the form
        // 10xxxxxx. So at counts bytes and chars counts characters, and the cut at 80 never splits
        // one; é moves at by 2 and chars by 1.
        ++at;
        while (at < h.summary.size() && (static_cast<unsigned char>(h.summary[at]) & 0xC0) == 0x80) ++at;
        ++chars;
      }
      title = h.summary.substr(0, at);
      if (title.empty()) title = h.from + " → " + h.to;
      model::Node n;
      n.id = "handoff:" + h.id;
      n.kind = "handoff";
      n.title = title;
      n.summary = h.summary;
      n.status = h.status;
      n.props.push_back("from", h.from);
      n.props.push_back("to", h.to);
      n.source = "history";
      n.origin = origin_of("handoff", h.id);
      n.updated_at = h.at;
      const std::string id = n.id;
      add_node(std::move(n), "[handoff · " + h.id + "]\n" + h.from + " → " + h.to + "\n" + h.summary);
      if (auto about = history_mention(h.summary, cx)) b.edges.push_back(plain_edge(id, *about, "about", "history"));
      if (latest) b.edges.push_back(plain_edge(id, "session:" + latest->second, "during", "history"));
    }
  }
  // A full batch stands for everything of this source, so what it lacks goes away; an incremental
  // one must name what to delete. An empty log has no first entry to compare with, hence the check
  // on start.
  if (!incremental) b.complete_for_source = "history";
  else if (start < log->size()) b.delete_nodes = history_fallen_out(cx.store, history_seq((*log)[start]));
  out.cursor = json::Value(json::Object{{"seq", high}});
  return out;
}

}  // namespace rez::sources
