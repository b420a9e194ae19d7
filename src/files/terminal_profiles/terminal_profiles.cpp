/*
 * Builds the list of terminal profiles and answers questions about it. profile_catalogue gathers
 * the outside inputs (tools folder, daemon unit name, per-agent arguments, the person's file) and
 * build_catalogue turns them into profiles plus one joined problem text. The lookups by id build
 * that list afresh at each call, so none of them holds a cached copy. The only state kept between
 * calls, apart from the JSON record, is the unit name source, which should be set before the
 * catalogue is wanted with the real unit name. resolve_program checks an id against the catalogue,
 * then takes program and arguments from the agent table.
 */
#include "files/terminal_profiles/terminal_profiles.hpp"

#include <algorithm>
#include <atomic>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json_file/json_file.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "files/agent_launch/agent_launch.hpp"

namespace rez::terminal_profiles {

// The order here is the order written, and also the order in which a JSON array fills the fields.
// Only id and label are required. summary and builtin lack skip_if_empty, so they are written even
// when empty or false, while a false manual is left out. program_dir is absent on purpose: it
// stays inside the process.
const json::Record<Profile>& Profile::json_record() {
  static const auto r = json::record<Profile>(
      "Profile", json::field("id", &Profile::id), json::field("label", &Profile::label),
      json::field("command", &Profile::command).defaulted().skip_if_empty(),
      json::field("args", &Profile::args).defaulted().skip_if_empty(),
      json::field("cwd", &Profile::cwd).defaulted().skip_if_empty(), json::field("summary", &Profile::summary).defaulted(),
      json::field("builtin", &Profile::builtin).defaulted(),
      json::field("agentKind", &Profile::agent_kind).defaulted().skip_if_empty(),
      json::field("family", &Profile::family).defaulted().skip_if_empty(),
      json::field("shape", &Profile::shape).defaulted().skip_if_empty(),
      json::field("permission", &Profile::permission).defaulted().skip_if_empty(),
      json::field("variant", &Profile::variant).defaulted().skip_if_empty(),
      json::field("manual", &Profile::manual).defaulted().skip_if_empty(),
      json::field("shellIntegration", &Profile::shell_integration).defaulted().skip_if_empty());
  return r;
}

}  // namespace rez::terminal_profiles

// The macro is used at global scope with the full type name, so the namespace is closed before it
// and opened again below.
REZ_JSON_RECORD(rez::terminal_profiles::Profile);

namespace rez::terminal_profiles {

namespace {

namespace ac = agent_cli;

// Relative to the tools folder. build_catalogue uses it as it stands when there is no tools
// folder.
constexpr std::string_view kModFolder = "claude-mods/rez-interactive";

std::string permission_label(ac::Permission p) {
  switch (p) {
    case ac::Permission::Ask: return "ask permissions";
    case ac::Permission::Auto: return "auto mode";
    case ac::Permission::Skip: return "skip permissions";
  }
  return "";
}

// Each sentence starts with its own comma or space because mode_profile glues it straight onto the
// agent's label: "Codex" plus the Auto text reads "Codex in its automatic mode: ...".
std::string permission_sentence(ac::Permission p) {
  switch (p) {
    case ac::Permission::Ask: return ", which asks before it does anything to your files.";
    case ac::Permission::Auto: return " in its automatic mode: it approves what it judges safe and asks about the rest.";
    case ac::Permission::Skip:
      return " with every permission prompt skipped. It can edit and delete without asking \u2014 worth it inside a "
             "project you can throw away, and not otherwise.";
  }
  return "";
}

// The four start modes whose summaries are written out rather than made.
std::optional<std::string> fixed_summary(std::string_view profile) {
  if (profile == "claude-interactive")
    return "Claude Code with the Interactive pane: what you asked and how it ended, the REZ tasks moving, Claude's "
           "plan and live activity on the right; REZ questions you can answer with a number above the prompt; plan "
           "usage at the bottom. Asks before it touches your files.";
  if (profile == "claude-yolo")
    return "Claude Code with every permission prompt skipped. It can edit and delete without asking \u2014 worth it "
           "inside a project you can throw away, and not otherwise.";
  if (profile == "claude") return "Claude Code, which will ask before it does anything to your files.";
  if (profile == "codex") return "OpenAI Codex CLI, which will ask before it does anything to your files.";
  // Tells mode_profile to compose the summary from the agent's label, the pane and the permission
  // level.
  return std::nullopt;
}

// Makes one profile from an agent row and one of its start modes. For claude with the pane and
// Skip, the label is "claude (interactive, skip permissions)", and the arguments are the pane's
// four followed by the permission ones. build_catalogue may append the per-agent extras after
// that.
Profile mode_profile(const ac::Descriptor& row, const ac::Preset& preset, const std::string& mod_folder) {
  const bool pane = preset.shape == ac::Shape::Interactive;
  Profile p;
  p.id = std::string(preset.profile);
  p.command = std::string(row.program);
  p.builtin = true;
  if (pane) p.args = {"--plugin-dir", mod_folder, "--settings", R"({"tui":"fullscreen"})"};
  for (auto a : agent_launch::permission_args(row, preset.permission)) p.args.emplace_back(a);
  std::vector<std::string> parts;
  if (pane) parts.emplace_back("interactive");
  // Ask is the unmarked case: it adds no word, so the plain mode's label is just the program name.
  if (preset.permission != ac::Permission::Ask) parts.push_back(permission_label(preset.permission));
  p.label = parts.empty() ? std::string(row.program) : std::string(row.program) + " (" + text::join(parts) + ")";
  if (auto fixed = fixed_summary(preset.profile)) p.summary = std::move(*fixed);
  else
    p.summary = std::string(row.label) + (pane ? " with the Interactive pane" : "") +
                permission_sentence(preset.permission);
  // Stays unset for a row without a kind, which also keeps the profile out of agent_profile_ids.
  if (row.agent_kind) p.agent_kind = std::string(*row.agent_kind);
  // build_catalogue matches the per-agent extra arguments against this value, so it must be the
  // row's id and not its label or program.
  p.family = std::string(row.id);
  p.shape = std::string(ac::shape_word(preset.shape));
  p.permission = std::string(ac::permission_word(preset.permission));
  p.variant = ac::variant_label(row, preset);
  p.manual = row.manual;
  return p;
}

// Leaves family and agent_kind unset. So a sign-in terminal gets none of the agent's extra
// arguments, which are meant for a session, and is not listed as an agent profile.
Profile sign_in_profile(const ac::Descriptor& row) {
  Profile p = new_profile(std::string(row.id) + "-login", std::string(row.program) + " sign-in",
                          std::string(row.program),
                          "Signs in to " + std::string(row.label) + ": runs `" + std::string(row.login_hint) +
                              "` in a terminal you watch. Whatever you type stays in this terminal; REZ reads no "
                              "credentials.");
  for (auto a : row.login_args) p.args.emplace_back(a);
  p.manual = true;
  return p;
}

// Cuts at either kind of slash, so "/opt/x/corral" gives "corral". A name without a slash comes
// back whole, and an extension stays: "/opt/corral.exe" gives "corral.exe".
std::string last_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Atomic so that it may be set on one thread while another builds a catalogue. Null means no
// source yet, and the default unit name is used.
std::atomic<DaemonUnitSource> g_unit_source{nullptr};

}  // namespace

std::filesystem::path profiles_file() {
  // An empty variable counts as unset, so it cannot turn the path into an empty one.
  if (auto v = env::raw("REZ_TERMINAL_PROFILES"); v && !v->empty()) return *v;
  return paths::rez_config_dir() / "terminal-profiles.json";
}

Profile new_profile(std::string id, std::string label, std::optional<std::string> command, std::string summary) {
  Profile p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.command = std::move(command);
  p.summary = std::move(summary);
  p.builtin = true;
  return p;
}

void merge_person_profiles(std::vector<Profile>& list, std::string_view text, const std::string& path,
                           std::vector<std::string>& problems) {
  // The array is read as a whole: one entry with a missing label loses the entire file, not just
  // that entry. The checks further down refuse entries singly.
  auto read = json::read<std::vector<Profile>>(text);
  if (!read) {
    problems.push_back(path + ": " + read.error().text());
    return;
  }
  std::vector<std::string> file_problems;
  for (auto& p : *read) {
    // A person's file may not claim what the agent table decides, so these fields are cleared
    // whatever the file says. agent_kind is kept, so such a profile still counts in
    // agent_profile_ids.
    p.family.reset();
    p.shape.reset();
    p.permission.reset();
    p.variant.reset();
    p.program_dir.reset();
    p.builtin = false;
    p.manual = false;
    if (text::trim(p.id).empty()) {
      file_problems.emplace_back("a profile has an empty id");
      continue;
    }
    // Either the id or the command's last component is enough. The whole component must match, so
    // "corral.exe" passes.
    if (last_component(p.id) == "corral" || (p.command && last_component(*p.command) == "corral")) {
      file_problems.push_back("'" + p.id +
                              "' is the corral profile, which REZ removed (50.50-T21); it is ignored, delete it "
                              "from this file");
      continue;
    }
    // The list already holds the entries accepted from this same file, so of two with one id the
    // first stays and the second is refused. Ids are compared exactly, without trimming.
    if (std::any_of(list.begin(), list.end(), [&](const Profile& q) { return q.id == p.id; })) {
      file_problems.push_back("'" + p.id + "' is already a built-in profile");
      continue;
    }
    list.push_back(std::move(p));
  }
  if (!file_problems.empty()) problems.push_back(text::join(file_problems, "; "));
}

// The order of the steps matters: built-in profiles, then extra arguments, then the person's file.
// Built-ins come first so that the file cannot replace them.
ProfileCatalogue build_catalogue(const CatalogueInputs& in) {
  ProfileCatalogue out;
  auto& list = out.profiles;
  list.push_back(new_profile("shell", "shell", std::nullopt, "The login shell, with nothing typed into it."));
  const std::string mod_folder = in.tools ? (*in.tools / kModFolder).string() : std::string(kModFolder);
  for (const auto& row : ac::descriptors()) {
    for (const auto& preset : row.presets) list.push_back(mode_profile(row, preset, mod_folder));
    if (!row.login_args.empty()) list.push_back(sign_in_profile(row));
  }
  Profile logs = new_profile("zuzaro-logs", "agent logs", "journalctl",
                             "The agent service's log, followed. Close the tab to stop following; the service goes "
                             "on.");
  // Follows the user service's journal, starting from its last 200 lines.
  logs.args = {"--user", "-fu", in.daemon_unit, "-n", "200"};
  list.push_back(std::move(logs));
  list.push_back(new_profile("zuzaro-run", "rez-zuzaro", "rez-zuzaro",
                             "Runs the agent daemon here, in the foreground, until you close the tab. It needs Node "
                             "22.19 or newer on the PATH."));
  std::vector<std::string> problems = in.extra_warnings;
  // Runs before the person's profiles are merged, so their arguments stay as written. Profiles
  // without a family, such as the shell and the sign-ins, are passed over. If an agent appears
  // twice in extra_args, both lists are appended in order.
  for (auto& p : list) {
    if (!p.family) continue;
    for (const auto& [agent, extra] : in.extra_args)
      if (agent == *p.family) p.args.insert(p.args.end(), extra.begin(), extra.end());
  }
  // A read error wins over any text. With neither set there is no file, which is normal and
  // reports nothing.
  if (in.file_error) problems.push_back(in.file_path + ": " + *in.file_error);
  else if (in.file_text) merge_person_profiles(list, *in.file_text, in.file_path, problems);
  if (!problems.empty()) out.problem = text::join(problems, "; ");
  return out;
}

void set_daemon_unit_source(DaemonUnitSource source) { g_unit_source.store(source); }

ProfileCatalogue profile_catalogue() {
  CatalogueInputs in;
  in.tools = paths::tools_dir();
  // With no source set, the field keeps its default from CatalogueInputs.
  if (auto source = g_unit_source.load()) in.daemon_unit = source();
  auto extra = ac::load_terminal_agents();
  for (auto& [agent, args] : extra.args) in.extra_args.emplace_back(agent, std::move(args));
  if (extra.warning) in.extra_warnings.push_back(std::move(*extra.warning));
  const auto path = profiles_file();
  in.file_path = path.string();
  auto text = json_file::read_text(path);
  if (!text) in.file_error = text.error();
  else if (*text) in.file_text = std::move(**text);
  return build_catalogue(in);
}

std::vector<std::string> profile_ids() {
  std::vector<std::string> ids;
  // The strings can be moved out because the catalogue is a temporary made for this call. It lives
  // until the loop ends.
  for (auto& p : profile_catalogue().profiles) ids.push_back(std::move(p.id));
  return ids;
}

std::optional<Profile> find_profile(std::string_view id) {
  for (auto& p : profile_catalogue().profiles)
    if (p.id == id) return std::move(p);
  return std::nullopt;
}

std::vector<std::string> agent_profile_ids() {
  std::vector<std::string> ids;
  for (auto& p : profile_catalogue().profiles)
    if (p.agent_kind) ids.push_back(std::move(p.id));
  return ids;
}

// Only blanks at the ends are forgiven. Two spaces before the option match neither command, and
// anything unknown, the empty text included, becomes the plain shell.
std::string profile_for_legacy_command(std::string_view command) {
  const auto t = text::trim(command);
  if (t == "claude --dangerously-skip-permissions") return "claude-yolo";
  if (t == "claude") return "claude";
  return "shell";
}

Result<AgentProgram, std::string> resolve_program(std::string_view profile) {
  // Checked first so that an unknown id and a known profile that is not an agent give different
  // sentences.
  const auto catalogue = profile_ids();
  if (std::find(catalogue.begin(), catalogue.end(), profile) == catalogue.end())
    return std::unexpected("no such terminal profile: " + std::string(profile));
  const auto found = agent_cli::preset_by_profile(profile);
  if (!found) {
    std::string can;
    // The alternatives named in the error come from the current catalogue, in its order.
    for (const auto& p : catalogue)
      if (agent_cli::preset_by_profile(p)) can += (can.empty() ? "" : ", ") + p;
    return std::unexpected("the '" + std::string(profile) +
                           "' profile does not name a coding agent, so it cannot be started as one. Profiles that "
                           "can: " + can + ". Use POST /api/agents/panes for a plain terminal.");
  }
  const auto& row = *found->agent;
  if (row.program.empty()) return std::unexpected("the '" + std::string(profile) + "' profile has no program");
  AgentProgram out;
  // A row without an agent kind falls back to its id, so kind is still filled although the
  // profile's own agent_kind is unset.
  out.kind = std::string(row.agent_kind.value_or(row.id));
  out.program = std::string(row.program);
  // Only the permission arguments go in. The pane's arguments and the per-agent extras that the
  // catalogue profile carries are not part of this result.
  for (auto a : agent_launch::permission_args(row, found->preset->permission)) out.args.emplace_back(a);
  return out;
}

}  // namespace rez::terminal_profiles
