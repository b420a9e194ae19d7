// The documents each source offers the sync, and the HTML reader of the
// artifact texts.
#include "terminals/handoff_log/handoff_log.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "memory/agent_sessions/sessions.hpp"
#include "memory/dodezidov_sync/dodezidov_sync.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/load.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"
#include "project/tasks/task_list.hpp"
#include "sync/guard/detect.hpp"

namespace rez::dodezidov_sync {

namespace {

// Replaces from left to right and resumes after the inserted text, so a replacement is not scanned
// again: turning aa into a makes aaaa into aa, not a. The pattern must not be empty, since an
// empty one matches everywhere and the loop would not end.
void replace_all_sources(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Title, a blank line and the text; the kind as context; "type:" and
// "source:" tags.
SyncItem item_sources(std::string id, std::string_view title, std::string_view body, std::string_view kind,
                      std::string_view source) {
  SyncItem i;
  i.document_id = std::move(id);
  i.content = std::string(title);
  if (!body.empty()) i.content += "\n\n" + std::string(body);
  i.context = std::string(kind);
  i.tags = {"type:" + std::string(kind), "source:" + std::string(source)};
  // The source, not the kind, picks the mode: events and hand-offs ask for verbatim, the rest for
  // concise.
  i.extraction_mode = source == "history" ? "verbatim" : "concise";
  return i;
}

// A project, task backend or list that cannot be read gives an empty list rather than an error, so
// the caller sees the same result as for a project without tasks.
std::vector<SyncItem> tasks_sources(const fs::path& root, std::string_view project_id) {
  std::vector<SyncItem> out;
  auto project = project::get(root, project_id);
  if (!project) return out;
  auto backend = tasks::backend_for(project->meta);
  if (!backend) return out;
  auto records = backend->list(root);
  if (!records) return out;
  for (const auto& rec : *records) {
    const auto& t = rec->task;
    if (t.kind == "question") continue;
    out.push_back(item_sources("task:" + t.id, t.title, t.body.value_or(""), "task", "tasks"));
  }
  return out;
}

// The project's technology choices as "tech:" records.
std::vector<SyncItem> records_sources(const fs::path& root, std::string_view project_id) {
  std::vector<SyncItem> out;
  auto project = project::get(root, project_id);
  if (!project) return out;
  // A choice of files in the layer storage with the id t1 gives tech:t1 with the content "storage:
  // files", followed by the reason when there is one.
  for (const auto& t : project->technology)
    out.push_back(item_sources("tech:" + t.id, t.layer + ": " + t.choice, t.why.value_or(""), "tech", "records"));
  return out;
}

// The title a record gives, else its id.
std::string title_sources(const std::string& title, const std::string& id) {
  return text::trim(title).empty() ? id : title;
}

// The planning documents: scope cards, PRD sections, brainstorm questions.
std::vector<SyncItem> planning_sources(const fs::path& root, std::string_view project_id) {
  std::vector<SyncItem> out;
  // The three loads stand alone: one that fails contributes nothing and the others still give
  // their documents.
  if (auto scope = collections::load_scope(root, project_id))
    for (const auto& c : scope->doc.cards)
      out.push_back(item_sources("scope:" + c.id, title_sources(c.title, c.id), c.body.value_or(""), "scope",
                                 "planning"));
  if (auto prd = collections::load_prd(root, project_id))
    for (const auto& sec : prd->doc.sections)
      out.push_back(item_sources("prd:" + sec.id, title_sources(sec.title, sec.id), sec.body.value_or(""), "prd",
                                 "planning"));
  if (auto brainstorm = collections::load_brainstorm(root, project_id))
    for (const auto& q : brainstorm->doc.questions)
      out.push_back(item_sources("brainstorm:" + q.id, title_sources(q.title, q.id), q.body.value_or(""),
                                 "brainstorm", "planning"));
  return out;
}

// The project's Claude Code sessions (the 500 newest that ran in its folder
// or its repository): what the person asked first and what the agent
// answered last, each through the secret redaction before it leaves.
std::vector<SyncItem> sessions_sources(const fs::path& root, std::string_view project_id) {
  std::vector<SyncItem> out;
  std::vector<fs::path> folders;
  // Either folder may be missing; a blank repo setting is left out so that it does not become an
  // empty path to match sessions against.
  if (auto dir = project::project_dir(root, project_id)) folders.push_back(*dir);
  if (auto meta = project::get_meta(root, project_id); meta && meta->repo && !text::trim(*meta->repo).empty())
    folders.emplace_back(std::string(text::trim(*meta->repo)));
  for (const auto& entry : agent_sessions::claude_sessions(agent_sessions::claude_dir(), folders, 500)) {
    auto s = agent_sessions::read_session(entry.file);
    if (!s) continue;
    const std::string first = agent_sessions::first_message(*s);
    const std::string reply = agent_sessions::latest_reply(*s);
    // A session with neither text gives no document. With one of them blank it still does: an
    // empty first message and the reply "done" give "First message: (none)", a blank line, then
    // "Latest reply: done".
    if (text::trim(first).empty() && text::trim(reply).empty()) continue;
    auto shown = [](const std::string& t) { return text::trim(t).empty() ? std::string("(none)") : guard::redact_text(t); };
    SyncItem i;
    i.document_id = "session:" + entry.id;
    i.content = "First message: " + shown(first) + "\n\nLatest reply: " + shown(reply);
    i.context = "Claude Code session, " + (s->title ? guard::redact_text(*s->title) : std::string("an earlier session")) +
                " \u2014 an agent worked on this project";
    i.tags = {"type:session", "source:claude-sessions"};
    i.occurred_at = s->time;
    out.push_back(std::move(i));
  }
  return out;
}

// The project's changelog events, newest last, and its hand-offs.
std::vector<SyncItem> history_sources(const fs::path& root, std::string_view project_id) {
  std::vector<SyncItem> out;
  if (auto log = changelog::read_all(root, project_id)) {
    for (const auto& e : *log) {
      const auto* seq = e.find("seq");
      std::uint64_t n = 0;
      // The sequence number is the document's identity, so an event without a readable one is
      // skipped.
      if (!seq || !seq->get_u64(n)) continue;
      const auto* tool = e.find("tool");
      const auto* actor = e.find("actor");
      const auto* args = e.find("args");
      // An event with seq 7, tool add, actor ui and args {"a":1} gives event:7 with the title add
      // and the lines "actor: ui" and "args: {"a":1}". A missing tool shows as a question mark, a
      // missing actor as nothing after the colon.
      const std::string name = tool && tool->is_string() ? tool->as_string() : "?";
      std::string body = "actor: " + (actor && actor->is_string() ? actor->as_string() : std::string());
      if (args) body += "\nargs: " + json::write(*args);
      SyncItem item = item_sources("event:" + std::to_string(n), name, body, "event", "history");
      if (const auto* ts = e.find("ts"); ts && ts->is_string() && !ts->as_string().empty())
        item.occurred_at = ts->as_string();
      out.push_back(std::move(item));
    }
  }
  if (auto handoffs = handoffs::load(root, project_id)) {
    for (const auto& h : handoffs->items) {
      SyncItem item = item_sources("handoff:" + h.id, h.from + " \u2192 " + h.to, h.summary, "handoff", "history");
      if (!h.at.empty()) item.occurred_at = h.at;
      out.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace

// Names are matched exactly and an unlisted one gives no documents; handbook, though a known
// source, has no branch here. The ids each branch builds must start with that source's prefixes in
// source_prefixes, or their stale copies are not found for deletion.
std::vector<SyncItem> collect_source(const fs::path& root, std::string_view project_id, std::string_view source) {
  if (source == "tasks") return tasks_sources(root, project_id);
  if (source == "records") return records_sources(root, project_id);
  if (source == "planning") return planning_sources(root, project_id);
  if (source == "sessions") return sessions_sources(root, project_id);
  if (source == "history") return history_sources(root, project_id);
  if (source == "canvases") return canvases_source(root, project_id);
  if (source == "artifacts") return artifacts_source(root, project_id);
  return {};
}

// Works in three passes: copy the text while tags turn into nothing or a line break, decode six
// entities, then trim each line and drop the empty ones. Spaces around a line and runs of breaks
// in the page therefore leave no trace in the result.
std::string html_to_text(std::string_view html) {
  // Tags are matched on the lower-case copy while text is taken from html; ASCII lowering keeps
  // the length, so one index serves both.
  const std::string lower = text::ascii_lower(html);
  static constexpr std::string_view kBreaks[] = {"<p",  "<div", "<br", "<li",    "<h1",    "<h2",      "<h3",
                                                 "<h4", "<h5",  "<h6", "<tr",    "<table", "</p",      "</div",
                                                 "</li", "</table", "</section", "<section"};
  std::string out;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      const std::size_t next = html.find('<', i);
      const std::size_t end = next == std::string_view::npos ? html.size() : next;
      out.append(html.substr(i, end - i));
      i = end;
      continue;
    }
    const std::string_view at = std::string_view(lower).substr(i);
    std::string_view closing;
    if (at.size() >= 7 && at.starts_with("<script"))
      closing = "</script";
    else if (at.size() >= 6 && at.starts_with("<style"))
      closing = "</style";
    if (!closing.empty()) {
      // Everything up to the end tag is skipped, including any angle bracket inside the script or
      // style. Without an end tag the rest of the input is dropped, and the text before it is
      // kept.
      const std::size_t c = lower.find(closing, i);
      const std::size_t gt = c == std::string::npos ? std::string::npos : lower.find('>', c);
      if (gt == std::string::npos) break;
      i = gt + 1;
      continue;
    }
    const std::size_t gt = lower.find('>', i);
    for (auto b : kBreaks)
      if (at.starts_with(b)) {
        out.push_back('\n');
        break;
      }
    if (gt == std::string::npos) break;
    i = gt + 1;
  }
  // The ampersand must come last. Decoded first, an escaped lt entity would become a plain one and
  // then turn into a real bracket, where the page meant to show the entity itself.
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"},
                          {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
    replace_all_sources(out, from, to);
  std::string joined;
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t nl = out.find('\n', start);
    // The last line has no newline after it, so nl falls back to the end of the text; start then
    // becomes the size plus 1 and the loop ends.
    if (nl == std::string::npos) nl = out.size();
    const std::string_view line = text::trim(std::string_view(out).substr(start, nl - start));
    if (!line.empty()) {
      if (!joined.empty()) joined.push_back('\n');
      joined.append(line);
    }
    start = nl + 1;
  }
  return joined;
}

}  // namespace rez::dodezidov_sync
