#pragma once
// Tab agents: the agent seat that belongs to one view of one project (the
// view carries an agent-panel widget), named by the server from the two
// ids. The roster of a project's tab agents, the views built in for every
// project (the knowledge views, canvases, function folders, orchestrations)
// and the brief a tab agent is given, which opens with its "Where you are"
// block.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "v2/layout_records/layout.hpp"

namespace rez::project {
struct Project;
}

namespace rez::tab_agents {

// At most 32 characters: a slug (ASCII letters lower-cased, digits, other
// runs "-") of "<project>-<view>", "-", and the base-36 form of a wrapping
// 32-bit 31-multiplier hash over the UTF-16 code units of project, NUL,
// view; "a-" in front when it does not begin with a letter; a long slug is
// cut so that the hash stays.
std::string name_for(std::string_view project, std::string_view view);

// "orch:orc_" and 12 lowercase hex digits: the orchestration id after "orch:".
std::optional<std::string> orch_scope_id(std::string_view view_id);
// The view made from a built-in id (canvas:, orch:, function:, kg-code-map,
// kg-search), or none.
std::optional<layout::View> builtin_view(std::string_view view_id);

struct Found {
  layout::View view;
  layout::Widget widget;  // its first agent-panel widget
};
// The layout's view of that id, else the built-in one; "no such view '{}'
// in this project's layout" or "view '{}' has no agent-panel widget".
Result<Found, std::string> find_view(const std::vector<layout::View>& views, std::string_view view_id);
// Adds kg-search and kg-code-map where the layout lacks them, with the
// section "knowledge" ("Knowledge") when one was added.
void add_builtin_views(std::vector<layout::View>& views, std::vector<layout::SectionSpec>& sections);

// "{section} ▸ {view}", or the view label alone.
std::string tab_label(const std::optional<std::string>& section_label, const std::string& view_label);

struct Stage {
  enum class State { Waiting, Current, Done };
  std::string name;
  std::optional<std::string> view;
  State state = State::Waiting;
};
std::optional<std::string> objective(const std::optional<std::string>& task,
                                     const std::optional<std::string>& role_instructions);
std::optional<std::string> process_line(const std::vector<Stage>& stages, std::string_view view_id);

// One roster row.
struct Row {
  std::string view_id, view_label;
  std::optional<std::string> section_id, section_label;
  std::string widget_id;
  bool hidden = false;
  std::optional<std::string> role, role_label, task;
  std::string name, title, label;  // label: the tab label neighbours are shown by
  bool running = false;
  std::string status = "stopped";
  std::optional<std::string> pane_id, agent_session_id;
  std::uint64_t pending_handoffs = 0;
};
json::Value row_json(const Row& r);

struct Handoff {
  std::string from, to, summary, status, at;
};

// The filters the roster and the brief pick their records with.
// An object whose text `name` is `name`.
bool has_name(const json::Value& v, std::string_view name);
// A hand-off to `id` that is still "pending".
bool pending_for(const Handoff& h, std::string_view id);
// A scope other than `own` that is not an orchestration's ("orch:orc_…").
bool other_than_orchestration(std::string_view scope, std::string_view own);

struct Block {
  std::string title, id, type_label, tab_label, view_id, seat;
  std::vector<Row> neighbours;
  std::vector<Handoff> handoffs;
  std::vector<Row> roster;  // to name the hand-offs' senders
  std::optional<std::string> repo, objective, process;
};
// The closing rules of every block, 343 bytes.
extern const std::string_view kRules;
std::string where_you_are(const Block& b, std::int64_t now_s);

// "YYYY-MM-DDTHH:MM:SSZ" as Unix seconds; none for any other form or
// before 1970.
std::optional<std::int64_t> parse_utc_seconds(std::string_view text);
// "just now", "{}m ago", "{}h ago", "{}d ago"; the text itself when it does
// not parse.
std::string relative_age(std::string_view text, std::int64_t now_s);
std::string who_label(std::string_view party, const std::vector<Row>& roster);
// The file's first 8,192 bytes as text, with "\n… (truncated)" when longer.
std::optional<std::string> file_excerpt(const std::filesystem::path& path);

// ---- over a project (blocking: files, the seat list, the agent daemon)

struct Roster {
  std::vector<Row> rows;
  std::vector<std::string> warnings;
};
// The failure carries its status (404 when the sentence says "no such").
struct Refused {
  unsigned status = 400;
  std::string message;
};
Result<Roster, Refused> roster(const std::filesystem::path& root, std::string_view project_id);
// {project, host, agents, repo, warnings?}.
Result<json::Value, Refused> roster_document(const std::filesystem::path& root, std::string_view project_id);
// The brief of a tab agent: the block and its view's section; empty when
// the layout or the view cannot be resolved.
std::string compose_brief(const std::filesystem::path& root, std::string_view project_id, std::string_view view_id,
                          const std::optional<std::string>& worker = std::nullopt);
// The brief, or why there is none: the project or its layout (404 when the
// sentence says "no such", else 400), or the view (404).
Result<std::string, Refused> context_markdown(const std::filesystem::path& root, std::string_view project_id,
                                              std::string_view view_id,
                                              const std::optional<std::string>& worker = std::nullopt);
// The function name a function view's folder gets by default is its
// Worker name (api::worker_name_for_folder).
// The first task of a function view's seat.
std::string function_task(std::string_view folder, std::string_view function);
// A file's first 8,192 bytes as text (invalid UTF-8 replaced), with
// "\n… (truncated)" after them when it is longer; none when it cannot be read.
std::optional<std::string> read_text_capped(const std::filesystem::path& file);
// The "## Function" section of a function view's brief (it begins with a
// line break): the code folder, the folder `folder` names below it ("" or
// "." the code folder itself), the Worker name, the folder's listing to
// depth 2 (200 entries at most), its package.json and first wrangler
// configuration, the entry points present and the task. Without a code
// folder, or for a folder outside it, the heading and why. Blocking; reads
// only.
std::string function_brief(const std::filesystem::path& projects_root, const project::Project& project,
                           std::string_view folder, std::string_view name);

// The view of that id in the project's layout (the built-in views added)
// with its agent-panel widget, or why there is none (404 when the sentence
// says "no such").
Result<Found, Refused> find_tab(const std::filesystem::path& root, std::string_view project_id,
                                std::string_view view_id);
// A widget's prop when it is a JSON string, as stored.
std::optional<std::string> widget_text(const layout::Widget& w, const char* key);
// What a seat started in a view is given (the brief).
inline std::string seat_context(const std::filesystem::path& root, std::string_view project_id,
                                std::string_view view_id) {
  return compose_brief(root, project_id, view_id);
}

}  // namespace rez::tab_agents
