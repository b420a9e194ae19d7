/*
 * Turns a project's layout into seats that agents can fill, and writes the Markdown brief that a
 * seat starts with. Both paths begin with resolve, which loads the project, its type and its
 * laid-out views, and add_builtin_views, which adds the knowledge tabs a layout lacks. For the
 * roster, rows_of joins the views with the running seats and the pending hand-offs, and
 * roster_document turns the rows into JSON. For a brief, context_markdown picks one view, fills a
 * Block from the same kind of rows, renders it with where_you_are and appends a section chosen by
 * the view id. The join between a view and a running seat is the name from name_for, so that name
 * must come out the same on each call. Nothing is kept here between calls.
 */
#include "orchestration/tab_agents/tab_agents.hpp"

#include "terminals/handoff_log/handoff_log.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>

#include "orchestration/orch_backend/backend.hpp"
#include "seats/seats/seats.hpp"
#include "terminals/handoff_log/handoff_log.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "project/layout/answer.hpp"
#include "project/layout/resolve.hpp"
#include "project/layout/screen.hpp"
#include "project/project_store/handler_steps.hpp"
#include "project/project_store/project.hpp"
#include "repo/repofs/repofs.hpp"
#include "store/handle/handle.hpp"
#include "v2/tasks/tasks.hpp"
#include "control/errors/errors.hpp"

namespace rez::tab_agents {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- names and views

std::string name_for(std::string_view project, std::string_view view) {
  // The seat name is a readable slug plus a hash of both ids, at most 32 characters long. The hash
  // is h * 31 + unit in unsigned 32-bit arithmetic, where overflow wraps by definition. For
  // project "p1" and view "plan" it ends at 2022436360, which is "xg3tvs" in base 36, so the name
  // is "p1-plan-xg3tvs". Running seats are found by this name, so a change to any step here would
  // cut them off from their views.
  std::uint32_t h = 0;
  auto feed = [&h](std::string_view s) {
    // UTF-16 code units of the text.
    std::size_t i = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      std::uint32_t cp = c;
      std::size_t n = 1;
      // Each case tests the remaining length first, so the continuation bytes it reads lie inside
      // the text.
      if (c >= 0xF0 && i + 3 < s.size() + 0) {
        cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
        n = 4;
      } else if (c >= 0xE0 && i + 2 < s.size()) {
        cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
        n = 3;
      } else if (c >= 0xC0 && i + 1 < s.size()) {
        cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
        n = 2;
      }
      i += n;
      // A code point above the 16-bit range counts as two units, a surrogate pair. U+1F600 less
      // 0x10000 is 0xF600, which gives 0xD83D and then 0xDE00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        h = h * 31 + (0xD800 + (cp >> 10));
        h = h * 31 + (0xDC00 + (cp & 0x3FF));
      } else {
        h = h * 31 + cp;
      }
    }
  };
  feed(project);
  // Without this step the pairs ("ab", "c") and ("a", "bc") would feed the same units and get the
  // same hash.
  h = h * 31 + 0;  // the NUL between the two ids
  feed(view);
  std::string hash;
  // The digits come out lowest first, so each is put in front. The loop runs at least once, which
  // makes a hash of zero "0" and not an empty string.
  do {
    hash.insert(hash.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[h % 36]);
    h /= 36;
  } while (h != 0);

  std::string joined = std::string(project) + "-" + std::string(view);
  std::string slug;
  // Starting as if a separator had just been written keeps a dash from leading the slug. After
  // that, a run of other characters gives a single dash, so "My  App!" and "plan" join to
  // "my-app-plan".
  bool sep = true;
  for (unsigned char c : joined) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      slug.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      sep = false;
    } else if (!sep) {
      slug.push_back('-');
      sep = true;
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // The name has to start with a letter from a to z. "1app-plan" becomes "a-1app-plan", and a slug
  // with nothing left in it becomes "a-", which the next trim cuts to "a".
  if (slug.empty() || !(slug.front() >= 'a' && slug.front() <= 'z')) slug = "a-" + slug;
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // A 32-bit value has at most 7 digits in base 36, so at least 24 characters stay for the slug.
  // The cut falls on the slug and never on the hash, which is the part that tells long ids with
  // the same beginning apart. The cut can leave a dash at the end, hence one more trim before the
  // joining dash.
  const std::size_t room = 32 - 1 - hash.size();
  if (slug.size() > room) slug.resize(room);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug + "-" + hash;
}

// Gives the closing task text of function_brief. The folder and the function name go into it as
// they are, with no quoting or escaping.
std::string function_task(std::string_view folder, std::string_view function) {
  return "Convert this folder (" + std::string(folder) + ") into a REZ function named `" + std::string(function) +
         "`: inspect what is already there, pick or confirm an entry point, write/complete the wrangler config (and "
         "any missing package.json/tsconfig.json), verify with `npx wrangler deploy --dry-run` \xE2\x80\x94 never a "
         "real `wrangler deploy` unless you are explicitly asked \xE2\x80\x94 then finish by calling "
         "`rez_workers_index {fresh:true}` and reporting the path.";
}

// Accepts "orch:orc_" followed by exactly 12 lower-case hex digits, 9 + 12 = 21 characters, and
// returns the id without its "orch:" prefix. "orch:orc_0123456789ab" gives "orc_0123456789ab"; an
// upper-case digit or another length gives nothing.
std::optional<std::string> orch_scope_id(std::string_view v) {
  if (v.size() != 21 || !v.starts_with("orch:orc_")) return std::nullopt;
  for (char c : v.substr(9))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(v.substr(5));
}

// Takes any JSON value, since the seat list comes from elsewhere: a value that is no object, or
// whose name is missing or no string, simply does not match.
bool has_name(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return false;
  const json::Value* n = v.find("name");
  return n && n->is_string() && n->as_string() == name;
}

// A hand-off is addressed by view id, not by seat name.
bool pending_for(const Handoff& h, std::string_view id) { return h.to == id && h.status == "pending"; }

// Picks the neighbours of a view: its own row is left out, and so are rows whose id has the strict
// orchestration form. An id such as "orch:draft" fails that form and is kept.
bool other_than_orchestration(std::string_view scope, std::string_view own) {
  return scope != own && !orch_scope_id(scope);
}

// Makes a view from its id alone, for tabs that a layout need not list. The prefix forms need
// something after the colon, so a bare "canvas:" or "function:" is unknown. The view gets one
// agent-panel widget that carries the role, the shape that find_view and rows_of look for.
std::optional<layout::View> builtin_view(std::string_view id) {
  struct Kind {
    const char* label;
    const char* role;
    const char* section;
    bool hidden;
  };
  std::optional<Kind> k;
  if (id.starts_with("canvas:") && id.size() > 7)
    k = Kind{"Canvas", "canvas-agent", nullptr, false};
  else if (orch_scope_id(id))
    k = Kind{"Orchestrator", "orchestration-agent", nullptr, true};
  else if (id.starts_with("function:") && id.size() > 9)
    k = Kind{"Function engineer", "function-engineer", nullptr, false};
  else if (id == "kg-code-map")
    k = Kind{"Code map", "code-cartographer", "knowledge", false};
  else if (id == "kg-search")
    k = Kind{"Ask the project", "knowledge-guide", "knowledge", false};
  if (!k) return std::nullopt;
  layout::View v;
  v.id = std::string(id);
  v.label = k->label;
  if (k->section) v.section = std::string(k->section);
  v.hidden = k->hidden;
  layout::Widget w;
  w.id = std::string(id) + "-agent";
  w.component = "agent-panel";
  w.props = json::Value(json::Object{{"role", k->role}});
  v.widgets.push_back(std::move(w));
  return v;
}

// The layout's own view wins over a built-in one with the same id, even when it has no agent
// panel; in that case the answer is an error and the built-in is not tried. Of several panels the
// first is taken, as in rows_of. The error texts reach the HTTP client, so callers can depend on
// their wording.
Result<Found, std::string> find_view(const std::vector<layout::View>& views, std::string_view id) {
  std::optional<layout::View> view;
  for (const auto& v : views)
    if (v.id == id) {
      view = v;
      break;
    }
  if (!view) view = builtin_view(id);
  if (!view) return std::unexpected("no such view '" + std::string(id) + "' in this project's layout");
  for (const auto& w : view->widgets)
    if (w.component == "agent-panel") return Found{*view, w};
  return std::unexpected("view '" + std::string(id) + "' has no agent-panel widget");
}

// Adds just the two built-in views whose ids are fixed. Canvas, function and orchestration ids are
// open-ended, and find_view makes those when asked. An id the layout already holds is left alone,
// so a second call adds nothing.
void add_builtin_views(std::vector<layout::View>& views, std::vector<layout::SectionSpec>& sections) {
  bool added = false;
  for (const char* id : {"kg-search", "kg-code-map"}) {
    if (std::any_of(views.begin(), views.end(), [&](const layout::View& v) { return v.id == id; })) continue;
    // The dereference holds because both ids in this loop are ones that builtin_view knows. An id
    // added to the list must be added there too.
    views.push_back(*builtin_view(id));
    added = true;
  }
  // The section is needed so that the new views find a label. It is added only along with a view,
  // and not when the layout already has a section with this id.
  if (added && std::none_of(sections.begin(), sections.end(), [](const auto& s) { return s.id == "knowledge"; }))
    sections.push_back(layout::SectionSpec{"knowledge", "Knowledge", std::nullopt});
}

// Gives "Knowledge ▸ Code map" with a section and just "Code map" without one.
std::string tab_label(const std::optional<std::string>& section_label, const std::string& view_label) {
  return section_label ? *section_label + " \xE2\x96\xB8 " + view_label : view_label;
}

// ---------------------------------------------------------------- block lines

std::optional<std::string> objective(const std::optional<std::string>& task,
                                     const std::optional<std::string>& role_instructions) {
  // A task with visible text wins and is returned trimmed but otherwise whole. A blank one counts
  // as absent and falls through to the role's instructions.
  if (task) {
    auto t = text::trim(*task);
    if (!t.empty()) return std::string(t);
  }
  if (!role_instructions) return std::nullopt;
  std::string_view first = *role_instructions;
  // Of the instructions just the first paragraph counts, and of that the first sentence. "Plans
  // the\nwork. Then reports." is folded to single spaces and cut after the first mark, which
  // leaves "Plans the work."
  if (auto cut = first.find("\n\n"); cut != std::string_view::npos) first = first.substr(0, cut);
  std::string words;
  std::size_t i = 0;
  while (i < first.size()) {
    while (i < first.size() && std::isspace(static_cast<unsigned char>(first[i]))) ++i;
    std::size_t start = i;
    while (i < first.size() && !std::isspace(static_cast<unsigned char>(first[i]))) ++i;
    if (i > start) {
      if (!words.empty()) words.push_back(' ');
      words.append(first.substr(start, i - start));
    }
  }
  // The folding comes first so that the cut works on one line. Text without any of these marks is
  // kept whole.
  if (auto mark = words.find_first_of(".!?"); mark != std::string::npos) words.resize(mark + 1);
  std::string out(text::trim(words));
  if (out.empty()) return std::nullopt;
  return out;
}

// Joins the stages into one line, with a circle for waiting, a filled circle for current and a
// tick for the rest, as in "Plan ✓ · Build ● (you)". No stages gives no value, which where_you_are
// prints as "no process document".
std::optional<std::string> process_line(const std::vector<Stage>& stages, std::string_view view_id) {
  if (stages.empty()) return std::nullopt;
  std::string out;
  for (const auto& s : stages) {
    if (!out.empty()) out += " \xC2\xB7 ";
    const char* mark = s.state == Stage::State::Waiting ? "\xE2\x97\x8B"
                       : s.state == Stage::State::Current ? "\xE2\x97\x8F"
                                                          : "\xE2\x9C\x93";
    out += s.name + " " + mark + (s.view && *s.view == view_id ? " (you)" : "");
  }
  return out;
}

// Absent values take two forms here: role and roleLabel are always present and may be null, while
// the section, task, pane and session keys are left out. A reader of the JSON has to tell these
// apart.
json::Value row_json(const Row& r) {
  json::Object o;
  o.push_back("viewId", r.view_id);
  o.push_back("viewLabel", r.view_label);
  if (r.section_id) o.push_back("sectionId", *r.section_id);
  if (r.section_label) o.push_back("sectionLabel", *r.section_label);
  o.push_back("widgetId", r.widget_id);
  o.push_back("hidden", r.hidden);
  o.push_back("role", r.role ? json::Value(*r.role) : json::Value(nullptr));
  o.push_back("roleLabel", r.role_label ? json::Value(*r.role_label) : json::Value(nullptr));
  if (r.task) o.push_back("task", *r.task);
  o.push_back("name", r.name);
  o.push_back("title", r.title);
  o.push_back("running", r.running);
  o.push_back("status", r.status);
  if (r.pane_id) o.push_back("paneId", *r.pane_id);
  if (r.agent_session_id) o.push_back("agentSessionId", *r.agent_session_id);
  o.push_back("pendingHandoffs", r.pending_handoffs);
  return json::Value(std::move(o));
}

// Starts with a line break so that a blank line parts it from the hand-off lines before it.
const std::string_view kRules =
    "\nRules: work inside your tab's records; do not load other tabs' content \"for\ncontext\". Ask `rez_where_am_i` "
    "for the rail, `rez_tab_agents` for who is\nlive, `rez_agent_message` to talk to one, `rez_handoff` when your "
    "stage is\ndone. Your tool set is narrowed to this seat \xE2\x80\x94 `rez_toolsets` says what\nelse exists and "
    "that a human widens a role.\n";

// Renders the block that opens a brief, taking the time as an argument so that the text depends on
// its inputs alone. Each missing value has a fixed wording, so its line stays in place.
std::string where_you_are(const Block& b, std::int64_t now_s) {
  const std::string dash = " \xE2\x80\x94 ";
  std::string out = "# Where you are\n\n";
  out += "Project: " + b.title + " (" + b.id + ")" + dash + b.type_label + "; repo " + b.repo.value_or("none") + ".\n";
  out += "Your tab: " + b.tab_label + " (view `" + b.view_id + "`). Your seat: `" + b.seat + "`.\n";
  std::string obj = b.objective.value_or("(not set)");
  // Adds a full stop only where the objective lacks an end mark. A task that ends in "?" stays as
  // it is, and "(not set)" becomes "(not set).".
  const bool marked = !obj.empty() && (obj.back() == '.' || obj.back() == '!' || obj.back() == '?');
  out += "Objective: " + obj + (marked ? "" : ".") + "\n";
  out += "Process: " + b.process.value_or("no process document") + "\n";
  std::string neighbours;
  for (const auto& n : b.neighbours) {
    if (!neighbours.empty()) neighbours += " \xC2\xB7 ";
    const std::string role = n.role.value_or("no role");
    neighbours += n.running ? n.label + " (" + role + ")" + dash + "running, " + n.status
                            : n.label + " (" + role + ")" + dash + "not started";
  }
  out += "Neighbours: " + (neighbours.empty() ? std::string("none") : neighbours) + "\n";
  if (b.handoffs.empty()) {
    out += "Handoffs for you: none\n";
  } else {
    bool first = true;
    for (const auto& h : b.handoffs) {
      // The sender is stored as a view id or other party name, so it is looked up in the whole
      // roster and not among the neighbours, which lack the seat's own row.
      std::string entry = "[" + who_label(h.from, b.roster) + ", " + relative_age(h.at, now_s) + "] " + h.summary;
      // The heading stands on the first entry's line; each later entry starts its own line without
      // it.
      out += (first ? "Handoffs for you: " : "") + entry + "\n";
      first = false;
    }
  }
  out += kRules;
  return out;
}

// ---------------------------------------------------------------- display texts

std::optional<std::int64_t> parse_utc_seconds(std::string_view t) {
  // Accepts one fixed form, "2024-05-06T07:08:09Z", which has exactly 20 characters. Fractions of
  // a second and numeric zone offsets are refused. The length is tested first, so the index reads
  // after it stay in range.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  // strtoll skips leading blanks, so a field such as " 5" would pass without the test of its first
  // character. Comparing the end pointer refuses anything left over after the digits.
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<std::int64_t> {
    std::string s(t.substr(at, n));
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0])))
      return std::nullopt;
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  // Counts days with years that start in March, which puts the leap day at the end of a year;
  // January and February therefore belong to the year before. The days are then split into eras of
  // 400 years, 146097 days each.
  std::int64_t yy = *y - (*mo <= 2 ? 1 : 0);
  // Taking off 399 first makes the division round down for a negative year, which occurs for
  // January or February of year 0000.
  const std::int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  const std::int64_t yoe = yy - era * 400;
  const std::int64_t mp = (*mo + 9) % 12;
  // The term (153 * mp + 2) / 5 is the number of days before month mp, with March as 0. April
  // gives 155 / 5 = 31.
  const std::int64_t doy = (153 * mp + 2) / 5 + *d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day zero to 1970-01-01. For that date yy is 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 584388 + 135080 - 719468 is 0.
  const std::int64_t days = era * 146097 + doe - 719468;
  const std::int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *se;
  // A time before 1970 counts as unreadable, so relative_age shows its text unchanged.
  if (secs < 0) return std::nullopt;
  return secs;
}

std::string relative_age(std::string_view text, std::int64_t now_s) {
  auto at = parse_utc_seconds(text);
  // A time that cannot be parsed is shown as written, so the reader still gets what the log holds.
  if (!at) return std::string(text);
  // A time ahead of the clock gives an age of zero and reads "just now", as does a negative clock
  // value.
  std::int64_t age = now_s < 0 ? 0 : std::max<std::int64_t>(0, now_s - *at);
  // Whole units are cut off and not rounded: 3599 seconds gives "59m ago" and 5400 gives "1h ago".
  if (age < 60) return "just now";
  if (age < 3600) return std::to_string(age / 60) + "m ago";
  if (age < 86400) return std::to_string(age / 3600) + "h ago";
  return std::to_string(age / 86400) + "d ago";
}

std::string who_label(std::string_view party, const std::vector<Row>& roster) {
  // This test comes before the roster, so a view with the id "human" cannot take over the person's
  // name. A party that is in no row keeps its raw id.
  if (party == "human") return "human";
  for (const auto& r : roster)
    if (r.view_id == party) return r.label;
  return std::string(party);
}

// Reads one byte more than the 8192 it keeps; that byte alone shows whether the file goes on,
// without asking for its size. The cut counts bytes and can fall inside a character, so the
// conversion to UTF-8 comes after it.
std::optional<std::string> file_excerpt(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(8193, '\0');
  in.read(head.data(), 8193);
  head.resize(static_cast<std::size_t>(in.gcount()));
  const bool longer = head.size() > 8192;
  if (longer) head.resize(8192);
  std::string out = text::lossy_utf8(head);
  if (longer) out += "\n\xE2\x80\xA6 (truncated)";
  return out;
}

// ---------------------------------------------------------------- over a project

namespace {

// Holds its own copies of the views and sections, so callers can add built-in or orchestration
// views without touching the stored layout.
struct Resolved {
  project::Project project;
  std::vector<layout::View> views;
  std::vector<layout::SectionSpec> sections;
  std::string type_label;
};

// The HTTP status is chosen from the message text, so rewording an error can change the status
// that a client sees.
unsigned status_for(const std::string& message) { return api::status_by(message, api::kMissingThing); }

// Each step needs the one before it, and the first failure ends the chain with its own status and
// message.
Result<Resolved, Refused> resolve(const fs::path& root, std::string_view id) {
  auto project = project::get(root, id);
  if (!project) return std::unexpected(Refused{status_for(project.error().message), project.error().message});
  auto type = api::project_type(root, project->meta);
  if (!type) return std::unexpected(Refused{type.error().status, type.error().message});
  // Points into the loaded project, so the project may be moved into the result only after
  // layout_reply has used the overlay.
  const layout::LayoutOverlay* overlay = project->layout ? &*project->layout : nullptr;
  auto r = layout::layout_reply(*type, overlay, api::has_github_remote(project->meta));
  if (!r) return std::unexpected(Refused{status_for(r.error().message), r.error().message});
  Resolved out{std::move(*project), r->type.views, r->type.sections, type->label};
  return out;
}

// Keeps the log's order and its settled items too; the callers pick out the pending ones.
std::vector<Handoff> load_handoffs(const fs::path& root, std::string_view id) {
  std::vector<Handoff> out;
  // A log that cannot be read counts no pending hand-off.
  auto doc = handoffs::load(root, id);
  if (!doc) return out;
  for (auto& h : doc->items)
    out.push_back(Handoff{std::move(h.from), std::move(h.to), std::move(h.summary), std::move(h.status), std::move(h.at)});
  return out;
}

// A prop that is missing, or that is not a string, gives no value and no error.
std::optional<std::string> text_prop(const layout::Widget& w, const char* key) {
  const json::Value* v = w.props.is_object() ? w.props.find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// A section id that the layout does not define gives no label, and the view is then shown as if it
// had no section.
std::optional<std::string> section_label(const std::vector<layout::SectionSpec>& sections,
                                         const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const auto& s : sections)
    if (s.id == *id) return s.label;
  return std::nullopt;
}

// Lets just four states through. Any other word becomes "unknown", so readers of a row meet a
// closed set for running seats.
std::string seat_state(const json::Value& seat) {
  const json::Value* s = seat.find("agent_status");
  if (!s || !s->is_string()) return "unknown";
  const std::string& w = s->as_string();
  return w == "idle" || w == "working" || w == "blocked" || w == "done" ? w : std::string("unknown");
}

// Makes one row for each view that has an agent panel, in layout order. Views without one are
// skipped, and this is what makes a view a tab agent.
std::vector<Row> rows_of(const std::string& project_id, const std::vector<layout::View>& views,
                         const std::vector<layout::SectionSpec>& sections, const json::Array& seats,
                         const std::map<std::string, std::uint64_t>& pending, std::vector<std::string>& warnings) {
  std::vector<Row> rows;
  for (const auto& v : views) {
    std::vector<const layout::Widget*> panels;
    for (const auto& w : v.widgets)
      if (w.component == "agent-panel") panels.push_back(&w);
    if (panels.empty()) continue;
    // Extra panels are not an error: the first becomes the seat and the others are named in a
    // warning, which the roster document passes on.
    if (panels.size() > 1)
      warnings.push_back("view '" + v.id + "' has " + std::to_string(panels.size()) +
                         " agent-panel widgets \xE2\x80\x94 only '" + panels[0]->id + "' is a tab agent");
    Row r;
    r.view_id = v.id;
    r.view_label = v.label;
    r.section_label = section_label(sections, v.section);
    // The section id is set only when its label was found, so a row has both or neither.
    if (r.section_label) r.section_id = v.section;
    r.widget_id = panels[0]->id;
    r.hidden = v.hidden;
    r.role = text_prop(*panels[0], "role");
    // A blank task is dropped here, but a task with text keeps its outer spaces; objective does
    // the trimming.
    if (auto t = text_prop(*panels[0], "task"); t && !text::trim(*t).empty()) r.task = t;
    r.name = name_for(project_id, v.id);
    r.label = tab_label(r.section_label, v.label);
    r.title = r.label + " \xC2\xB7 " + r.name;
    // Being in the seat list under the derived name is what counts as running. The first match
    // wins, and a view without a match keeps the defaults of Row.
    for (const auto& s : seats) {
      if (!has_name(s, r.name)) continue;
      r.running = true;
      r.status = seat_state(s);
      if (const json::Value* p = s.find("pane_id"); p && p->is_string()) r.pane_id = p->as_string();
      if (const json::Value* a = s.find("agent_session"); a && a->is_object())
        if (const json::Value* val = a->find("value"); val && val->is_string()) r.agent_session_id = val->as_string();
      break;
    }
    if (auto it = pending.find(v.id); it != pending.end()) r.pending_handoffs = it->second;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Keyed by the recipient. A view with nothing pending has no entry, so rows_of has to look it up
// with find.
std::map<std::string, std::uint64_t> pending_counts(const std::vector<Handoff>& hs) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& h : hs)
    if (h.status == "pending") ++out[h.to];
  return out;
}

// A repo with visible text comes before the working directory. A blank repo falls through, as if
// it were not set.
std::optional<std::string> repo_folder(const project::Meta& m) {
  if (m.repo && !text::trim(*m.repo).empty()) return *m.repo;
  if (m.working_dir) return *m.working_dir;
  return std::nullopt;
}

// "ok", "plain", "missing" for a folder.
std::string folder_state(const std::string& path) {
  // The error_code overloads keep a path that cannot be read from throwing; it then counts as
  // "missing".
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return "missing";
  // Tests just that .git exists, since in a linked worktree it is a file and not a directory.
  return fs::exists(fs::path(path) / ".git", ec) ? "ok" : "plain";
}

// With no folder set the report has a state and no path. A folder that is set but absent still
// gives its path, so the reader can see which one is missing.
json::Value repo_report(const project::Meta& m) {
  json::Object o;
  auto folder = repo_folder(m);
  if (!folder) {
    o.push_back("state", "unset");
    return json::Value(std::move(o));
  }
  o.push_back("state", folder_state(*folder));
  o.push_back("path", *folder);
  return json::Value(std::move(o));
}

std::string repo_text(const std::string& path) { return layout::code_folder_status(path).text; }

// A store that cannot be opened or listed gives "(unavailable)", which keeps it apart from "none",
// a list that was read but has no open task.
std::string project_brief(const fs::path& root, const std::string& project_id, const std::vector<Stage>& stages) {
  std::string stage = "not started";
  for (const auto& s : stages)
    if (s.state == Stage::State::Current) {
      stage = s.name;
      break;
    }
  std::string tasks;
  auto handle = store::projects::open_store(root, project_id);
  if (!handle) {
    tasks = "(unavailable)";
  } else {
    auto ts = v2_tasks::store_of(**handle);
    // When the store is not there, an error is built by hand so that one test below covers both
    // failures. Its text is empty and is not read.
    auto listed = ts ? v2_tasks::list(*ts) : Result<std::vector<v2_tasks::TaskRecord>, std::string>(std::unexpect);
    if (!listed) {
      tasks = "(unavailable)";
    } else {
      int shown = 0;
      for (const auto& t : *listed) {
        // Skipped tasks do not count towards the five. The limit is tested before a task is
        // written, so a sixth open task ends the loop.
        if (t.task.status == "done" || t.task.kind == "question") continue;
        if (shown == 5) break;
        // The old value of the counter decides on the separator, so the first task gets none.
        if (shown++) tasks += " \xC2\xB7 ";
        tasks += t.task.title + " (" + t.task.status + ")";
      }
      if (tasks.empty()) tasks = "none";
    }
  }
  // No code engine is attached in this build: its status cannot be read.
  return "\n## Project brief\n\nStage: " + stage + ".\nOpen tasks (\xE2\x89\xA4" "5): " + tasks +
         ".\nCode engine: unknown.\n";
}

// The header with the id is built before the call, so the agent can still look up its
// orchestration when the call fails.
std::string orchestration_section(const std::string& id) {
  const std::string header = "\n## Your orchestration\n\nId: `" + id +
                             "` (set `REZ_ORCH_ID` to it for `rez orch`; the `rez_orch_*` tools take it as `id`).\n";
  json::Value args(json::Object{{"id", id}, {"caller", json::Value(json::Object{{"kind", "owner"}})}});
  auto got = orchestrations::call_value("orch_get", std::move(args));
  if (!got) return header + "It could not be read just now: read it yourself with `rez_orch_get`.\n";
  const json::Value* o = got->is_object() ? got->find("orchestration") : nullptr;
  // Returns no value when the reply has no orchestration object, so the lines below fall back to
  // "(untitled)" and "draft" without tests of their own.
  auto str = [&](const char* k) -> std::optional<std::string> {
    const json::Value* v = o && o->is_object() ? o->find(k) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  // The reply groups its nodes into counts, and the total is their sum: {"done": 2, "ready": 3}
  // gives 5. A value that is no unsigned number is left out.
  std::uint64_t nodes = 0;
  if (const json::Value* n = o && o->is_object() ? o->find("nodes") : nullptr; n && n->is_object())
    for (const auto& [k, v] : n->as_object())
      if (v.kind() == json::Kind::Uint) nodes += v.as_uint();
  std::string goal;
  if (auto g = str("goal"); g && !text::trim(*g).empty()) goal = "Goal: " + std::string(text::trim(*g)) + "\n";
  return header + "Title: " + str("title").value_or("(untitled)") + ". Status: " + str("status").value_or("draft") +
         ". Nodes: " + std::to_string(nodes) + ".\n" + goal +
         "You are its orchestrator: you edit the graph with `rez_orch_node_add`, `rez_orch_node_set`, `rez_orch_link` "
         "and read it with `rez_orch_get`; the person starts it.\n";
}

}  // namespace

// The built-in views go in before the orchestrations, and rows_of runs last, because it sees just
// the views that are in the list by then.
Result<Roster, Refused> roster(const fs::path& root, std::string_view project_id) {
  auto r = resolve(root, project_id);
  if (!r) return std::unexpected(r.error());
  const json::Array seats = seats::list_json();
  auto counts = pending_counts(load_handoffs(root, project_id));
  add_builtin_views(r->views, r->sections);
  // The agent daemon's orchestrations of the project, when it answers in time.
  auto listed =
      orchestrations::call_value("orch_list", json::Value(json::Object{{"project", std::string(project_id)}, {"limit", 60}}));
  // When the call fails the roster is still returned, without the orchestration rows.
  if (listed && listed->is_object()) {
    const json::Value* orchs = listed->find("orchestrations");
    if (orchs && orchs->is_array()) {
      std::size_t taken = 0;
      for (const auto& o : orchs->as_array()) {
        // Counts entries looked at, including those skipped below, so at most 60 are examined even
        // if the reply ignores the limit.
        if (taken++ >= 60) break;
        const json::Value* id = o.is_object() ? o.find("id") : nullptr;
        if (!id || !id->is_string()) continue;
        const std::string view_id = "orch:" + id->as_string();
        if (std::any_of(r->views.begin(), r->views.end(), [&](const auto& v) { return v.id == view_id; })) continue;
        // builtin_view knows just the strict id form. For another id the same kind of view is
        // built by hand: hidden, with one panel and the same role.
        auto v = builtin_view(view_id);
        if (!v) {
          v = layout::View{};
          v->id = view_id;
          v->hidden = true;
          layout::Widget w;
          w.id = view_id + "-agent";
          w.component = "agent-panel";
          w.props = json::Value(json::Object{{"role", "orchestration-agent"}});
          v->widgets.push_back(std::move(w));
        }
        const json::Value* title = o.find("title");
        // Replaces the general "Orchestrator" label with one that carries the title, or the id
        // when there is none, so several of them can be told apart.
        v->label = "Orchestrator \xC2\xB7 " + (title && title->is_string() ? title->as_string() : id->as_string());
        r->views.push_back(std::move(*v));
      }
    }
  }
  Roster out;
  out.rows = rows_of(std::string(project_id), r->views, r->sections, seats, counts, out.warnings);
  return out;
}

// A refusal by roster ends the document, but metadata that cannot be read does not: the repo is
// then reported as "unset". The warnings key is left out when there are none.
Result<json::Value, Refused> roster_document(const fs::path& root, std::string_view project_id) {
  auto r = roster(root, project_id);
  if (!r) return std::unexpected(r.error());
  json::Object o;
  o.push_back("project", std::string(project_id));
  o.push_back("host", "daemon");
  json::Array agents;
  for (const auto& row : r->rows) agents.push_back(row_json(row));
  o.push_back("agents", std::move(agents));
  auto meta = project::get_meta(root, project_id);
  o.push_back("repo", meta ? repo_report(*meta) : json::Value(json::Object{{"state", "unset"}}));
  if (!r->warnings.empty()) {
    json::Array w;
    for (auto& s : r->warnings) w.push_back(s);
    o.push_back("warnings", std::move(w));
  }
  return json::Value(std::move(o));
}

// Finds one tab without reading the seats, hand-offs or orchestration list. An orchestration tab
// is still found, since find_view makes it from the id, but with the general label and without a
// check that it exists.
Result<Found, Refused> find_tab(const fs::path& root, std::string_view project_id, std::string_view view_id) {
  auto r = resolve(root, project_id);
  if (!r) return std::unexpected(r.error());
  add_builtin_views(r->views, r->sections);
  auto found = find_view(r->views, view_id);
  if (!found) return std::unexpected(Refused{404, found.error()});
  return std::move(*found);
}

std::optional<std::string> widget_text(const layout::Widget& w, const char* key) { return text_prop(w, key); }

namespace {

// The entries below `folder` down to `depth`, relative to it, in name order;
// .git, .wrangler, dist and node_modules are listed but not entered. Stops
// collecting at 200.
void list_tree(const fs::path& folder, const fs::path& rel, int depth, std::vector<std::string>& out) {
  // A depth of 2 gives the folder's entries and those one level below. All levels add to the same
  // list, so the limit of 200 holds for the whole tree.
  if (depth <= 0) return;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // An error ends the loop but keeps what was gathered, so a folder that cannot be opened is
  // listed as empty.
  for (fs::directory_iterator it(folder / rel, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // The file system gives entries in no set order; sorting keeps the brief the same from one call
  // to the next and decides which entries fall within the limit.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    if (out.size() >= 200) return;
    const fs::path name = e.path().filename();
    out.push_back(text::lossy_utf8((rel / name).generic_string()));
    const std::string n = name.string();
    if (n == ".git" || n == ".wrangler" || n == "dist" || n == "node_modules") continue;
    // A link to a directory is listed but not entered, since it can lead outside the folder.
    if (e.is_directory(ec) && !e.is_symlink(ec)) list_tree(folder, rel / name, depth - 1, out);
  }
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// Unlike file_excerpt, this first asks for a regular file, so a directory or a pipe with the
// expected name gives no value and is not opened. The extra byte again shows whether text was cut
// off.
std::optional<std::string> read_text_capped(const fs::path& file) {
  constexpr std::size_t kCap = 8192;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kCap + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const bool longer = bytes.size() > kCap;
  if (longer) bytes.resize(kCap);
  std::string out = text::lossy_utf8(bytes);
  if (longer) out += "\n\xE2\x80\xA6 (truncated)";
  return out;
}

// A failure here becomes text under the heading and not an error, so the rest of the brief still
// reaches the agent.
std::string function_brief(const fs::path& projects_root, const project::Project& project, std::string_view folder,
                           std::string_view name) {
  const std::string head = "\n## Function\n\n";
  auto code = repofs::resolve_root(projects_root, project, nullptr);
  if (!code) return head + "Could not resolve the project root: " + code.error().message + "\n";
  // An empty folder or "." means the root itself and skips confine. Other values go through it,
  // and its message is shown if it refuses.
  const bool itself = folder.empty() || folder == ".";
  auto dir = itself ? Result<fs::path>(*code) : repofs::confine(*code, folder);
  if (!dir) return head + dir.error().message + "\n";
  const std::string shown = itself ? std::string(".") : std::string(folder);

  std::vector<std::string> entries;
  list_tree(*dir, fs::path(), 2, entries);
  std::string listing = entries.empty() ? std::string("(empty)") : text::join(entries, "\n");
  if (entries.size() >= 200) listing += "\n\xE2\x80\xA6 (truncated)";

  std::string package;
  if (auto p = read_text_capped(*dir / "package.json")) package = "\n### package.json\n```json\n" + *p + "\n```\n";
  std::string wrangler;
  // The order is a preference: the first file that can be read is shown and the rest are not
  // looked at.
  for (const char* f : {"wrangler.json", "wrangler.jsonc", "wrangler.toml"})
    if (auto w = read_text_capped(*dir / f)) {
      wrangler = "\n### " + std::string(f) + "\n```\n" + *w + "\n```\n";
      break;
    }
  std::vector<std::string> present;
  // Unlike the configuration files, all the candidates that exist are listed, since the agent is
  // told to pick or confirm one.
  for (const char* e : {"src/index.ts", "src/index.js", "index.ts", "index.js", "src/worker.ts", "worker.ts"})
    if (is_file(*dir / e)) present.emplace_back(e);
  const std::string entry_points = present.empty() ? std::string("none found") : text::join(present, ", ");

  return head + "Repo root: " + code->string() + "\nFolder: " + shown + "\nWorker name to give it: `" +
         std::string(name) +
         "`\n\n### Listing (depth \xE2\x89\xA4"
         "2)\n" +
         listing + "\n" + package + wrangler + "\nEntry-point candidates present: " + entry_points +
         "\n\n### Task\n\n" + function_task(shown, name) + "\n";
}

// Drops the reason for a refusal: an empty string means that no brief could be made. Use
// context_markdown where the status or message matters.
std::string compose_brief(const fs::path& root, std::string_view project_id, std::string_view view_id,
                          const std::optional<std::string>& worker) {
  auto brief = context_markdown(root, project_id, view_id, worker);
  return brief ? std::move(*brief) : std::string();
}

// Builds the brief from what is true now and starts nothing. An unknown view is refused with 404
// before seats and hand-offs are read.
Result<std::string, Refused> context_markdown(const fs::path& root, std::string_view project_id,
                                              std::string_view view_id, const std::optional<std::string>& worker) {
  auto r = resolve(root, project_id);
  if (!r) return std::unexpected(r.error());
  add_builtin_views(r->views, r->sections);
  auto found = find_view(r->views, view_id);
  if (!found) return std::unexpected(Refused{404, found.error()});
  const json::Array seats = seats::list_json();
  // Read once and used twice, for the counts in the rows and for the list in the block, so the two
  // agree.
  const auto handoffs = load_handoffs(root, project_id);
  // rows_of needs somewhere to put its warnings; they are not shown in a brief.
  std::vector<std::string> warnings;
  const auto rows = rows_of(std::string(project_id), r->views, r->sections, seats, pending_counts(handoffs), warnings);
  const auto& meta = r->project.meta;
  Block b;
  b.title = meta.title;
  b.id = meta.id;
  b.type_label = r->type_label;
  b.view_id = std::string(view_id);
  b.tab_label = tab_label(section_label(r->sections, found->view.section), found->view.label);
  // The same name that rows_of gives this view, so the agent reads the name under which its seat
  // is looked up.
  b.seat = name_for(project_id, view_id);
  // The full roster is kept beside the neighbours so that senders left out of that list still get
  // their label.
  b.roster = rows;
  for (const auto& row : rows)
    if (other_than_orchestration(row.view_id, view_id)) b.neighbours.push_back(row);
  for (const auto& h : handoffs)
    if (pending_for(h, view_id)) b.handoffs.push_back(h);
  if (auto folder = repo_folder(meta)) b.repo = repo_text(*folder);
  // No role table is kept in this build: a role names no instructions.
  b.objective = objective(text_prop(found->widget, "task"), std::nullopt);
  const std::vector<Stage> stages;  // no process document is read in this build
  b.process = process_line(stages, view_id);
  std::string out = where_you_are(b, clock::now_unix_ms() / 1000);
  // At most one section follows the common block. A view that matches no case, such as one from
  // the project's own layout, gets the block alone.
  if (view_id == "kg-search") {
    out += project_brief(root, std::string(project_id), stages);
  } else if (view_id == "kg-code-map") {
    out += "\n## Code map\n\nScope: the whole project. nothing selected, no report from the tab yet.\nThe person is "
           "looking at this map; when you name a symbol, focus it.\n";
  } else if (view_id.starts_with("canvas:")) {
    out += "\n## Canvas\n\nYou are seated on canvas '" + std::string(view_id.substr(7)) +
           "', but its document could not be read (wrong id, or nothing drawn into it yet). rez_canvases lists what "
           "actually exists in this project.\n";
  } else if (view_id.starts_with("function:")) {
    // 9 is the length of "function:", so "function:workers/api" leaves "workers/api". A worker
    // name passed by the caller wins over the one derived from the folder.
    const std::string_view folder = view_id.substr(9);
    out += function_brief(root, r->project, folder, worker ? *worker : api::worker_name_for_folder(folder));
  } else if (auto orch = orch_scope_id(view_id)) {
    out += orchestration_section(*orch);
  }
  return out;
}

}  // namespace rez::tab_agents
