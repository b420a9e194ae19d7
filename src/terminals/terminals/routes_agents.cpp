// The terminal settings pages: the agent programs (what is found, the line
// that installs or updates each, the person's agent settings and the install
// log), the install and update presses that answer one-use tickets, the
// newest published versions, the shells a terminal may open with their
// install presses, and the profiles list. Nothing here runs an installer:
// a press answers a ticket whose line the window's visible tab runs.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/actor/actor.hpp"
#include "control/api/adapter.hpp"
#include "terminals/terminals/queries.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "project/config/edits.hpp"
#include "project/config/store.hpp"
#include "files/agent_cli/agent_cli.hpp"
#include "files/agent_cli/records.hpp"
#include "files/agent_cli/status.hpp"
#include "files/agent_launch/agent_launch.hpp"
#include "terminals/shell_install/shell_install.hpp"
#include "terminals/shell_install/tickets.hpp"
#include "terminals/shell_pref/shell_pref.hpp"
#include "terminals/shells/shells.hpp"
#include "terminals/terminals/routes.hpp"

namespace rez::terminals {

namespace {

namespace ac = agent_cli;
namespace si = shell_install;

// An absent string becomes an empty JSON value, so its key still stands in the answer instead of
// going missing.
json::Value text_or_null_agents(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// The map is walked in key order, so the same settings give the same order of keys each time.
json::Value text_map_agents(const std::map<std::string, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.push_back(k, v);
  return json::Value(std::move(o));
}

// terminal.agents of the workspace document; the defaults when it cannot be
// read (that failure is not reported).
config::AgentsConfig agent_settings(const state::ControlPlaneState& st) {
  auto w = config::load_workspace(config::store_for(st.root));
  if (!w) return {};
  return w->terminal.agents;
}

// The view borrows: perAgent and models are pointers into `s`, so the settings passed in must
// outlive the view. Handing this a temporary would leave both pointers dangling.
agent_launch::AgentSettings launch_view(const config::AgentsConfig& s) {
  return {.permission = s.permission, .per_agent = &s.per_agent, .models = &s.models};
}

// One entry per agent row: what starts it as the settings have it, its
// custom arguments and its status.
std::vector<ac::AgentEntry> agent_entries(const config::AgentsConfig& settings, const ac::TerminalAgentOverrides& custom,
                                          const std::vector<ac::AgentCliStatus>& statuses) {
  std::vector<ac::AgentEntry> out;
  // The view points into `settings`, which the caller holds for the whole call; it is built once
  // and serves each row.
  const auto view = launch_view(settings);
  for (const auto& row : ac::descriptors()) {
    const ac::AgentCliStatus* status = nullptr;
    // Rows are the driving list and statuses are matched to them by id. A row without a status
    // still gets an entry, with found false and neither path nor status set.
    for (const auto& s : statuses)
      if (s.id == row.id) status = &s;
    ac::AgentEntry e;
    e.id = row.id;
    e.label = row.label;
    e.program = row.program;
    e.found = status && status->found;
    if (status) e.path = status->path;
    e.manual = row.manual;
    e.tooltip = row.tooltip;
    // One permission mode is worked out per agent, from the general setting and the per-agent ones
    // together, and it feeds both the permission word shown and the default profile below, so the
    // two cannot disagree.
    const auto mode = agent_launch::configured_permission(row.id, view);
    e.permission = ac::permission_word(mode);
    if (auto it = custom.args.find(std::string(row.id)); it != custom.args.end()) e.custom_args = it->second;
    // The profile comes from the variant that fits the mode, and variants_of then receives it, so
    // it has to be set before the variants are built.
    e.default_profile = agent_launch::find_variant(row, mode).profile;
    e.variants = ac::variants_of(row, e.default_profile);
    // With no default agent saved, no entry is marked as the default.
    e.is_default = settings.default_agent && *settings.default_agent == row.id;
    e.model = agent_launch::model_for(view, row.id);
    e.catalogue = ac::catalogue_info(row);
    if (status) e.status = *status;
    out.push_back(std::move(e));
  }
  return out;
}

// Joins two sources: the saved workspace settings and the custom arguments loaded apart from them,
// whose path and load warning go along so the page can show where those arguments live and what
// was wrong with them.
json::Value settings_json(const config::AgentsConfig& s, const ac::TerminalAgentOverrides& custom) {
  return json::Value(json::Object{{"permission", s.permission},
                                  {"perAgent", text_map_agents(s.per_agent)},
                                  {"default", text_or_null_agents(s.default_agent)},
                                  {"models", text_map_agents(s.models)},
                                  {"customArgsPath", ac::terminal_agents_path()},
                                  {"customArgsWarning", text_or_null_agents(custom.warning)}});
}

// GET /api/terminals/agents.
json::Value terminal_agents_answer(const config::AgentsConfig& settings, bool recheck) {
  const auto custom = ac::load_terminal_agents();
  const auto statuses = ac::statuses(recheck);
  // One set of probes serves the whole list, so the install and update lines of all agents are
  // worked out against the same view of this computer.
  const auto probes = si::real_probes();
  json::Array agents;
  for (const auto& entry : agent_entries(settings, custom, statuses)) {
    json::Value v = json::to_value(entry);
    // Dereferenced below without a check: the entries were built from the descriptors, so each id
    // has its row.
    const auto* row = ac::descriptor_by_id(entry.id);
    // An entry carries either `install` or `update`, not both. An agent that is not found gets
    // `install`, which is null when no plan exists for this operating system; a found one gets
    // `update`.
    if (!entry.found) {
      auto plan = si::agent_install_plan(*row, probes.os, probes);
      v.as_object().push_back("install", plan ? json::to_value(*plan) : json::Value());
    } else {
      // How an agent was installed may not be known even though it was found; the plan is then
      // asked for with the source "unknown".
      const std::string source = entry.status && entry.status->source ? *entry.status->source : "unknown";
      v.as_object().push_back("update",
                              json::to_value(si::agent_update_plan(*row, source, entry.path.value_or(""), probes.os, probes)));
    }
    agents.push_back(std::move(v));
  }
  const auto log = ac::read_install_log();
  json::Array tail;
  // Keeps the last 50 records in their order. With 120 records it starts at 70 and copies 70 to
  // 119; with 50 or fewer it starts at 0. The size is tested first because it is unsigned, and 30
  // - 50 would wrap to a huge index.
  for (std::size_t i = log.size() > 50 ? log.size() - 50 : 0; i < log.size(); ++i) tail.push_back(json::to_value(log[i]));
  return json::Value(json::Object{{"os", std::string(shell_pref::current_os())},
                                  {"agents", json::Value(std::move(agents))},
                                  {"settings", settings_json(settings, custom)},
                                  {"installLog", json::Value(std::move(tail))}});
}

Result<json::Value, api::Failure> agents_read(api::Context& cx, const AgentsReadQuery& q) {
  // Only the exact values 1 and true ask for a recheck; an absent parameter or another word, such
  // as yes, does not.
  const auto& recheck = q.recheck;
  return terminal_agents_answer(agent_settings(cx.state()), recheck && (*recheck == "1" || *recheck == "true"));
}

Result<json::Value, api::Failure> agents_patch(api::Context& cx) {
  // The checks run from the shape of the body to the rights of the caller to the key names, and
  // the store is touched only after all of them have passed.
  auto body = json::read_body<json::Value>(cx.request().headers.get("content-type"), cx.request().body);
  if (!body) return std::unexpected(api::Failure(api::from_body(body.error())));
  if (!body->is_object()) return std::unexpected(api::error_body(400, "send an object: { default?, models?, permission?, perAgent? }"));
  const json::Object& patch = body->as_object();
  // Presence counts, not the value: a `default` sent as null is still a person's key. A tool that
  // sends `models` together with one of these is refused as a whole, and its models are not saved
  // either.
  const bool person_keys = patch.find("default") || patch.find("permission") || patch.find("perAgent");
  if (person_keys && !actor::caller_is_window())
    return std::unexpected(api::error_body(
        403, "the default agent and the permission modes (ask, auto, skip) are set by the person, in Settings > "
             "Terminal agents: skipping permissions lets an agent edit and delete without asking. A tool may set "
             "`models`."));
  // One unknown key refuses the whole patch before anything is written, so a caller never has part
  // of its request saved and the rest dropped silently.
  for (const auto& [key, value] : patch)
    if (key != "default" && key != "models" && key != "permission" && key != "perAgent")
      return std::unexpected(api::error_body(
          400, "'" + key +
                   "' is not something this sets. It takes default, models, permission and perAgent; hooks, "
                   "environment, keys and permissions flags are not settable here"));
  // The names of the keys are settled by now; what the store refuses comes back with its own
  // message as a 400.
  auto saved = config::patch_terminal_agents(config::store_for(cx.state().root), patch);
  if (!saved) return std::unexpected(api::error_body(400, saved.error().message));
  // Answers from the settings the store returned, not from the patch, so the caller also sees the
  // values it did not send. The custom arguments are left out, as a patch does not load them.
  return json::Value(json::Object{{"ok", true},
                                  {"settings", json::Value(json::Object{{"permission", saved->permission},
                                                                        {"perAgent", text_map_agents(saved->per_agent)},
                                                                        {"default", text_or_null_agents(saved->default_agent)},
                                                                        {"models", text_map_agents(saved->models)}})}});
}

// The press of Install or Update on an agent's card: the line for this
// computer now, refused to any caller but the person, a piped script only
// with its address confirmed, then the ticket, which must carry that line.
Result<json::Value, api::Failure> agent_press(std::string_view id, std::string_view body, bool update) {
  // The row is looked up first since everything after it, from the label to the ticket id, is read
  // from it.
  const ac::Descriptor* row = ac::descriptor_by_id(id);
  if (!row) return std::unexpected(api::error_body(404, "'" + std::string(id) + "' is not an agent here"));
  std::optional<std::string> confirm;
  // A missing or malformed body is no error here: it leaves `confirm` unset, which is enough for a
  // line that pipes nothing to a shell.
  if (auto v = json::parse(body); v && v->is_object())
    if (const json::Value* c = v->find("confirmPipe"); c && c->is_string()) confirm = c->as_string();
  // Read once here but acted on only after the line is built, because the refusal to a caller that
  // is not the person quotes that line.
  const bool person = actor::caller_is_window();
  const std::string label(row->label);

  const auto status = ac::check_agent(ac::real_probe(), *row, person, false);
  std::optional<si::FoundAgent> found;
  // `found` follows the path, not a flag: without a path there is nothing an update could be aimed
  // at, and the update branch below answers 409.
  if (status.path) found = si::FoundAgent{status.source.value_or("unknown"), *status.path};
  const auto probes = si::real_probes();
  si::AgentInstallPlan line;
  if (update) {
    if (!found)
      return std::unexpected(
          api::error_body(409, label + " is not found on this computer, so there is nothing to update; install it instead"));
    line = si::agent_update_plan(*row, found->source, found->path, probes.os, probes);
  } else {
    // No plan means the agent cannot be installed on this operating system; the dereference below
    // relies on this check.
    auto plan = si::agent_install_plan(*row, probes.os, probes);
    if (!plan) return std::unexpected(api::error_body(409, label + " is not offered on this operating system"));
    line = std::move(*plan);
  }
  // Comes after the line is known and before any ticket is made, so an agent or a script can learn
  // the command to suggest to the person but gets no ticket.
  if (!person)
    return std::unexpected(api::error_body(
        403, "an install or update of an agent runs only when a person presses it on the agent's card in Settings > "
             "Terminal agents (the human seat). The line it would run: " +
                 (line.command.empty() ? std::string("(none for this computer)") : line.command)));
  // The confirmation has to repeat the exact script address of this line. If the person read one
  // script and the line now names another, the strings differ and the press gets a 409 that quotes
  // the new address and the body to send.
  if (line.pipe_to_shell) {
    const std::string url = line.script_url.value_or("");
    const bool confirmed = line.script_url ? confirm == url : !confirm;
    if (!confirmed)
      return std::unexpected(api::error_body(
          409, "this line pipes a script from " + url + " to the shell. Read it, then confirm it by sending " +
                   json::write(json::Value(json::Object{{"confirmPipe", url}})) + ": " + line.command));
  }
  // The prefix is what tells plan_install an update from an install, as `update` itself is not
  // passed on: the same row gives "agent-" or "agent-update-" followed by its id.
  const std::string ticket_id = (update ? "agent-update-" : "agent-") + std::string(row->id);
  // plan_install works out its line by itself, from the ticket id, the probes and the agent found,
  // which is why its result is compared with `line` below.
  auto ticket = si::plan_install(ticket_id, probes.os, probes, person ? status.version : std::nullopt, found);
  if (!ticket) return std::unexpected(api::error_body(409, ticket.error()));
  // The argv of the line that was checked, brought into JSON form so it can be compared whole with
  // the ticket's.
  json::Array argv;
  for (const auto& a : line.argv) argv.emplace_back(a);
  const json::Value* issued = ticket->find("argv");
  // Ties the ticket to the line checked above: a ticket without argv, or with one argument more,
  // fewer or different, is refused. Without this, a confirmation given for one command could
  // release another.
  if (!issued || *issued != json::Value(std::move(argv)))
    return std::unexpected(
        api::error_body(409, "the line for this computer changed while you pressed; read it again and press once more"));
  // These fields are added only after the comparison, and they come from `line`, which by now is
  // known to have the same argv as the ticket.
  auto& o = ticket->as_object();
  o.push_back("pipeToShell", line.pipe_to_shell);
  o.push_back("scriptUrl", text_or_null_agents(line.script_url));
  o.push_back("kind", line.kind);
  return std::move(*ticket);
}

// Both presses pass the raw body on unparsed, as agent_press reads the confirmation from it in its
// own lenient way.
Result<json::Value, api::Failure> agent_install(api::Context& cx, const api::Param<"id">& id) {
  return agent_press(id.value, cx.request().body, false);
}

Result<json::Value, api::Failure> agent_update(api::Context& cx, const api::Param<"id">& id) {
  return agent_press(id.value, cx.request().body, true);
}

json::Value agents_latest(api::Context&) {
  // Only agents whose version is known are entered; the rest are absent from the map instead of
  // standing there with an empty version.
  std::map<std::string, std::string> installed;
  for (const auto& s : ac::statuses(false))
    if (s.version) installed[s.id] = *s.version;
  json::Array latest;
  // The fetch is handed in as a function, so latest_versions decides when to call it.
  for (const auto& l : ac::latest_versions(&ac::fetch_latest, installed)) latest.push_back(json::to_value(l));
  return json::Value(json::Object{{"latest", json::Value(std::move(latest))}});
}

// {os, auto, shells, missing} of a shells list, the missing ones with the
// line that would install each here.
json::Value shells_answer(const shell_pref::Inventory& inventory) {
  std::vector<shell_pref::Installable> catalogue;
  // Held in a named value because the loop walks a reference to its array; taking the array from a
  // temporary could leave the loop reading freed memory.
  const json::Value entries = si::catalogue(si::real_probes());
  for (const auto& e : entries.as_array()) {
    const json::Value* id = e.find("id");
    const std::string name = id && id->is_string() ? id->as_string() : "";
    const auto* tool = si::tool_by_id(name);
    // The tool is tested before its terminal flag is read, so an entry whose id matches no tool is
    // listed as not being a terminal shell instead of dereferencing null.
    catalogue.push_back(shell_pref::Installable{name, tool && tool->terminal, e});
  }
  return shell_pref::shells_document(inventory, catalogue);
}

// Answers from the cached inventory; a shell installed since it was taken may show only after the
// refresh below, which detects again.
json::Value shells_list(api::Context&) { return shells_answer(*shells::cached_inventory()); }

json::Value shells_refresh(api::Context&) { return shells_answer(*shells::redetect()); }

// Unlike an agent press, this refuses other callers before the body is even read, and the refusal
// carries no command, since the shells list already shows it.
Result<json::Value, api::Failure> shell_install_press(api::Context& cx) {
  if (!actor::caller_is_window())
    return std::unexpected(api::error_body(
        403, "an install runs only when a person presses Install on its row in Settings > Terminal > Shells (the "
             "human seat); an agent or a script can read the command and ask the person"));
  std::string id;
  if (auto v = json::parse(cx.request().body); v && v->is_object())
    if (const json::Value* i = v->find("id"); i && i->is_string()) id = i->as_string();
  // An id that names no tool is a 404, before any probing; a known tool for which no ticket can be
  // planned here is a 409 with the planner's reason.
  if (!si::tool_by_id(id)) return std::unexpected(api::error_body(404, "'" + id + "' is not something REZ installs"));
  const auto probes = si::real_probes();
  // The two empty arguments are the installed version and the agent found, which only the agent
  // presses have to give.
  auto ticket = si::plan_install(id, probes.os, probes, std::nullopt, std::nullopt);
  if (!ticket) return std::unexpected(api::error_body(409, ticket.error()));
  return std::move(*ticket);
}

json::Value terminal_profiles_answer(api::Context& cx) {
  // A problem with the profiles file does not fail the request: it goes out as `warning` beside
  // whatever profiles the catalogue holds.
  const auto catalogue = terminal_profiles::profile_catalogue();
  json::Array profiles;
  for (const auto& p : catalogue.profiles) profiles.push_back(json::to_value(p));
  const config::AgentsConfig settings = agent_settings(cx.state());
  const auto custom = ac::load_terminal_agents();
  json::Array agents;
  // Takes the quick statuses where the agents page takes the full ones; the entries are built by
  // the same function, so both pages agree on permission, profile and model.
  for (const auto& e : agent_entries(settings, custom, ac::quick_statuses())) agents.push_back(json::to_value(e));
  return json::Value(json::Object{{"profiles", json::Value(std::move(profiles))},
                                  {"path", terminal_profiles::profiles_file().string()},
                                  {"warning", catalogue.problem ? json::Value(*catalogue.problem) : json::Value()},
                                  {"agents", json::Value(std::move(agents))},
                                  {"agentSettings", settings_json(settings, custom)}});
}

}  // namespace

void agent_settings_routes(api::Routes& routes) {
  // Handlers may return a plain JSON value or a Result with a failure; the ones that cannot refuse
  // use the plain form.
  routes.get("/api/terminals/agents", &agents_read);
  routes.patch("/api/terminals/agents", &agents_patch);
  routes.post("/api/terminals/agents/:id/install", &agent_install);
  routes.post("/api/terminals/agents/:id/update", &agent_update);
  // "latest" cannot be taken for an agent id: the routes with :id are POST and have one more
  // segment after it.
  routes.get("/api/terminals/agents/latest", &agents_latest);
  routes.get("/api/terminal/shells", &shells_list);
  routes.post("/api/terminal/shells/install", &shell_install_press);
  routes.post("/api/terminal/shells/refresh", &shells_refresh);
  routes.get("/api/config/terminal-profiles", &terminal_profiles_answer);
}

}  // namespace rez::terminals
