// The rows of the health board, each decided from its owner's reading.
#include <cstddef>
#include <string>
#include <utility>

#include "local/health_board/health_board.hpp"
#include "service/site/site.hpp"

namespace rez::health_board {
namespace {

// Null stands for a missing key and for a value of another type alike.
const std::string* text_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->get_string() : nullptr;
}
// The fallback replaces a missing or non-string value; a text that is present but empty is kept as
// it is.
std::string text_or(const json::Value& v, std::string_view key, std::string_view fallback) {
  const std::string* s = text_at(v, key);
  return s ? *s : std::string(fallback);
}
// Not the opposite of is_false: for a missing or non-boolean value both return false. The rows
// choose between them by what a missing flag should mean.
bool is_true(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  const bool* b = m ? m->get_bool() : nullptr;
  return b && *b;
}
bool is_false(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  const bool* b = m ? m->get_bool() : nullptr;
  return b && !*b;
}
// A port (or any value) as JSON text: 7481, or null when absent.
std::string json_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m || m->is_null()) return "null";
  if (const std::string* s = m->get_string()) return "\"" + *s + "\"";
  // Unsigned is tried first and signed second, so a negative number still gets its text: 7481
  // leaves by the first, -1 by the second.
  std::uint64_t u = 0;
  if (m->get_u64(u)) return std::to_string(u);
  std::int64_t i = 0;
  if (m->get_i64(i)) return std::to_string(i);
  if (const bool* b = m->get_bool()) return *b ? "true" : "false";
  return "null";
}
// The first entry of `problems` when it is a non-empty text.
std::optional<std::string> first_problem(const json::Value& v) {
  const json::Value* p = v.find("problems");
  const json::Array* a = p ? p->get_array() : nullptr;
  if (!a || a->empty()) return std::nullopt;
  const std::string* s = (*a)[0].get_string();
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

constexpr std::string_view kZavavaName = "Graph daemon (doz-irodaz)";
constexpr std::string_view kZavavaPurpose =
    "Holds every project's knowledge graph (Code map, Code search, Applications, graph tools) outside the window.";
constexpr std::string_view kZuzaroName = "Agent daemon (rez-zuzaro)";
constexpr std::string_view kZuzaroPurpose =
    "Runs work orders, orchestrations and agents in the background, with the window closed.";
constexpr std::string_view kZuzaroShortPurpose = "Runs work orders, orchestrations and agents in the background.";

std::string tools_hint(const ToolsCopyStatus& t) { return tools_copy_sentence(t); }

}  // namespace

// Describes a button as data: the label to show and the request that pressing it sends. Nothing is
// called here.
json::Value action(std::string_view label, std::string_view method, std::string_view path) {
  return json::Object{{"label", label}, {"method", method}, {"path", path}};
}
json::Value check_again() { return action("Check again", "GET", "/api/health/services?fresh=1"); }

// Builds the one shape the rows share. All eight keys are written, with tool as null when there is
// none, so a reader needs no test for missing keys.
json::Value check_item(std::string_view id, std::string_view name, std::string_view purpose, std::string_view level,
                       std::string_view state, std::string_view message, json::Value fix,
                       std::optional<std::string> tool) {
  return json::Object{{"id", id},
                      {"name", name},
                      {"purpose", purpose},
                      {"level", level},
                      {"state", state},
                      {"message", message},
                      {"fix", std::move(fix)},
                      {"tool", tool ? json::Value(std::move(*tool)) : json::Value(nullptr)}};
}

// Counts problems by level and derives the light from them. Two optional problems and a crucial
// row that is starting give amber, with counts 0 and 2; one crucial problem turns it red whatever
// the others say. The states ok, off and absent change nothing.
json::Value finish(json::Array items, std::string checked_at) {
  std::uint64_t crucial = 0, optional = 0;
  bool starting = false;
  for (const auto& row : items) {
    const std::string level = text_or(row, "level", "");
    const std::string state = text_or(row, "state", "");
    if (state == "problem" && level == "crucial") ++crucial;
    if (state == "problem" && level == "optional") ++optional;
    if (state == "starting") starting = true;
  }
  // Red is tested first, so a crucial problem is never hidden by an optional one or by a service
  // that is starting.
  const char* light = crucial > 0 ? "red" : (optional > 0 || starting) ? "amber" : "green";
  return json::Object{{"light", light},
                      {"crucialProblems", crucial},
                      {"optionalProblems", optional},
                      {"checkedAt", std::move(checked_at)},
                      {"items", std::move(items)}};
}

// Overlays what the supervisor knows on a row built from a direct reading. A "failed" report makes
// it a problem, "starting" makes it starting, and "up" after a restart makes it starting too; with
// another report the row comes back unchanged.
json::Value apply_supervisor_report(json::Value row, const std::optional<SupervisorReport>& report,
                                    const std::function<void(std::string_view)>& ack) {
  if (!report || !row.is_object()) return row;
  const std::string state = text_or(row, "state", "");
  // A reading that already says ok or off wins over the report, so an older failure cannot turn a
  // working or switched-off service into a problem.
  if (state == "ok" || state == "off") return row;
  json::Object& o = row.as_object();
  if (report->state == "failed") {
    o.set("state", "problem");
    o.set("message", report->message);
    const json::Value* fix = o.find("fix");
    // The row's own fix is kept, since it was chosen from the actual reading; the report's fix
    // only fills a gap.
    if (!fix || fix->is_null()) o.set("fix", report->fix);
  } else if (report->state == "starting") {
    o.set("state", "starting");
    o.set("message", report->message);
    o.set("fix", nullptr);
  } else if (report->state == "up" && report->restarted) {
    // The callback may be empty, hence the test. It gets the row's id, and only when the restart
    // is actually shown, not when the row was ok or off and returned above.
    if (ack) ack(text_or(row, "id", ""));
    o.set("state", "starting");
    // Appended to the row's message rather than replacing it, so the reader still sees what the
    // direct reading found. The fix is cleared next because no action is needed.
    o.set("message", text_or(row, "message", "") + " It stopped a moment ago; REZ starts it again by itself.");
    o.set("fix", nullptr);
  }
  return row;
}

// Picks the advice for missing tools in order: a failed copy is reported with its error, even when
// the tools are carried; carried tools need just a restart; otherwise the user must install again.
std::string tools_copy_sentence(const ToolsCopyStatus& s) {
  if (s.error)
    return "REZ could not copy the tools it carries: " + *s.error +
           " Close every Claude Code session, then restart REZ.";
  if (s.carried) return "Restart REZ: it copies the tools it carries when it starts.";
  // The install page is the maker's site (REZ_SITE, else the built-in one).
  const std::string page = site::address();
  return "This copy of REZ carries no tools: install REZ Zevireru again from " + page +
         ", or in a terminal run: curl -fsSL " + page + "/install.sh | sh";
}

// The reason says what is missing and the copy status says what to do about it. The row is a
// crucial problem, so it turns the light red.
json::Value tools_missing_item(std::string_view id, std::string_view name, std::string_view purpose,
                               std::string_view reason, const ToolsCopyStatus& s) {
  return check_item(id, name, purpose, "crucial", "problem", std::string(reason) + " " + tools_copy_sentence(s));
}

// The row is ok on all_ok alone; the loops are then not looked at. Otherwise the message names the
// stopped ones.
json::Value kivd_row(bool all_ok, const std::vector<LoopRow>& rows) {
  constexpr std::string_view purpose =
      "The control plane: the API the window, the MCP tools and the CLI talk to, and the background loops.";
  if (all_ok) return check_item("kivd", "REZ control plane", purpose, "crucial", "ok", "Running.");
  std::string names;
  for (const auto& r : rows) {
    // Only loops that exited or failed are named, joined by commas: "a" exited, "b" running and
    // "c" failed gives "a, c".
    if (r.state != "exited" && r.state != "failed") continue;
    if (!names.empty()) names += ", ";
    names += r.name;
  }
  return check_item("kivd", "REZ control plane", purpose, "crucial", "problem",
                    "A background loop stopped (" + names + "). Restart REZ to start it again.");
}

// Decides the graph daemon's row by the first case that holds: an old store switches it off, then
// answering, then another root on the port, then an installed binary that is not running, and last
// whether it can be installed. Moving a case changes which fix is offered.
json::Value zavava_row(const std::optional<std::string>& old_store_reason, const json::Value& st,
                       const ToolsCopyStatus& tools) {
  // Shared by the cases below so that id, name, purpose and level stay the same. The flag adds the
  // start tool, and is set where the tools this build carries can help.
  auto row = [&](std::string_view state, std::string message, json::Value fix = nullptr, bool tool = false) {
    return check_item("zavava", kZavavaName, kZavavaPurpose, "crucial", state, message, std::move(fix),
                      tool ? std::optional<std::string>("doz_irodaz_service {action:\"start\"}") : std::nullopt);
  };
  if (old_store_reason) return row("off", *old_store_reason);
  const std::string active = text_or(st, "active", "");
  // An active state of "failed" overrules an answer, so such a daemon is not reported as running
  // and falls through to the cases below.
  if (is_true(st, "answering") && active != "failed")
    return row("ok", "Answering on 127.0.0.1:" + json_text(st, "port") + ".");
  auto start = [] { return action("Start", "POST", "/api/zavava/service/start"); };
  // Tested before the binary, because something does answer on the port, but for a different
  // folder; "Not running." alone would mislead.
  if (const std::string* other = text_at(st, "otherRoot"))
    return row("problem",
               "Not running for this folder: the daemon on 127.0.0.1:" + json_text(st, "port") +
                   " serves another root: " + *other + ". Start runs one for this folder on a free port.",
               start(), true);
  const json::Value* binary = st.find("binary");
  // A missing binary entry reads as an empty value, so both flags below are not true and the row
  // ends at the missing-tools case.
  const json::Value none;
  const json::Value& b = binary ? *binary : none;
  if (is_true(b, "present"))
    return row("problem",
               active == "failed" ? "It failed. Start runs it again; the logs say why it stopped." : "Not running.",
               start(), true);
  if (!is_true(b, "canInstall"))
    return tools_missing_item("zavava", kZavavaName, kZavavaPurpose,
                              "Not installed, and this copy of REZ carries none. Install the REZ tools.", tools);
  // Install posts to the same path as Start; only the label differs.
  return row("problem", "Not installed yet. Install copies the daemon REZ carries and starts it.",
             action("Install", "POST", "/api/zavava/service/start"), true);
}

// Turns the agent daemon's status into a row, led by its "next" step. A status that could not be
// read at all becomes a problem with the error's own message and no details from a status.
json::Value zuzaro_row(const Result<json::Value>& status, const ToolsCopyStatus& tools) {
  if (!status) return check_item("zuzaro", kZuzaroName, kZuzaroShortPurpose, "crucial", "problem", status.error().message);
  const json::Value& st = *status;
  auto row = [&](std::string_view state, std::string message, json::Value fix = nullptr,
                 std::optional<std::string> tool = std::nullopt) {
    return check_item("zuzaro", kZuzaroName, kZuzaroPurpose, "crucial", state, message, std::move(fix),
                      std::move(tool));
  };
  // Only an explicit false switches the row off; a status without the flag is treated as
  // supported.
  if (is_false(st, "supported")) return row("off", text_or(st, "reason", "Not supported on this computer."));
  const std::string next = text_or(st, "next", "none");
  // Either flag is enough for ok, but only when no step is pending. With next at "restart", a
  // daemon that answers is still shown as a problem.
  if (next == "none" && (is_true(st, "answering") || is_true(st, "running")))
    return row("ok", "Answering on 127.0.0.1:" + json_text(st, "port") + ".");
  if (next == "fixNode") {
    const json::Value* node = st.find("node");
    const json::Value none;
    const json::Value& n = node ? *node : none;
    std::string text;
    // The status's own problem text is preferred; the minimum version, 22.19 if none is given, is
    // used only without it.
    if (const std::string* p = text_at(n, "problem"))
      text = *p;
    else
      text = "It needs Node " + text_or(n, "minimum", "22.19") + " or newer.";
    return row("problem", text + " Install a newer Node, then Retry.", action("Retry", "GET", "/api/zuzaro/service"));
  }
  if (next == "restart")
    return row("problem", first_problem(st).value_or("It runs an older version or failed: restart it."),
               action("Restart", "POST", "/api/zuzaro/service/restart"), "rez_zuzaro_service {action:\"restart\"}");
  if (next == "starting") return row("starting", "Starting: it should answer within a few seconds.");
  if (next == "installTools")
    return tools_missing_item("zuzaro", kZuzaroName, kZuzaroPurpose,
                              "The REZ tools are not installed, so there is no agent daemon.", tools);
  // Reached for a next step not handled above, and also for "none" when the daemon neither answers
  // nor runs.
  return row("problem", first_problem(st).value_or("Not running."), action("Start", "POST", "/api/zuzaro/service/start"),
             "rez_zuzaro_service {action:\"start\"}");
}

// Any state other than "ready" is a problem, and the state's own word goes into the message,
// followed by the error when there is one.
json::Value vault_row(const json::Value& st) {
  constexpr std::string_view purpose =
      "Keeps API keys, tokens and passwords; services and agents read their secrets from it.";
  const std::string backend = text_or(st, "backend", "local");
  // A status without a state counts as ready, and one without a backend as local, so an empty
  // object gives an ok row.
  const std::string state = text_or(st, "state", "ready");
  if (state != "ready") {
    const std::string* err = text_at(st, "error");
    return check_item("vault", "Vault", purpose, "crucial", "problem",
                      "The " + backend + " vault is " + state + "." + (err ? " " + *err : std::string()),
                      action("Retry", "POST", "/api/vault/backend/recheck"));
  }
  return check_item("vault", "Vault", purpose, "crucial", "ok",
                    std::string("Ready (") + (backend == "openbao" ? "OpenBao" : "the local vault file") + ").");
}

// Being signed out is a normal way to work, so it gives absent and leaves the light alone. Only
// repeated refusals of a saved sign-in make a problem, and an optional one, which gives amber at
// most.
json::Value account_row(const AccountReading& a) {
  constexpr std::string_view name = "mossgate cloud sign-in";
  constexpr std::string_view purpose =
      "Your mossgate account: the template list, syncing code to Ruz Irazuzaru and the other cloud features. REZ "
      "works locally without it.";
  if (!a.session)
    return check_item("account", name, purpose, "optional", "absent",
                      "Not signed in: REZ runs as a local profile. Sign in from the account menu when you want cloud "
                      "sync.");
  // The pair holds the HTTP status and the number of refusals in a row. One refusal still shows
  // "Signed in."; with {401, 2} the row reads HTTP 401, 2 times in a row.
  if (a.refusal && a.refusal->second >= 2)
    return check_item(
        "account", name, purpose, "optional", "problem",
        "The mossgate cloud refused your saved sign-in (HTTP " + std::to_string(a.refusal->first) + ", " +
            std::to_string(a.refusal->second) +
            " times in a row). Cloud features \u2014 the template list, syncing code to Ruz Irazuzaru \u2014 are "
            "paused, and REZ tries again by itself every few minutes (at most 15) until a sign-in works; to end it "
            "now, in the REZ window open the account menu and choose Sign out, then Sign in. REZ keeps working "
            "locally.",
        check_again(), "rez_health {fresh:true}");
  return check_item("account", name, purpose, "optional", "ok", "Signed in.");
}

// A remote endpoint is checked first and gives ok whatever the embed switch says. Without one the
// row is off in both remaining cases, and only the reason differs.
json::Value embedder_row(const EmbedderReading& e) {
  constexpr std::string_view name = "Search embeddings";
  constexpr std::string_view purpose = "Gives knowledge-graph search its vector half (meaning, not only words).";
  if (e.remote_endpoint)
    return check_item("embedder", name, purpose, "optional", "ok",
                      "A remote embedder at " + *e.remote_endpoint + " (this build has no on-device model).");
  // The switch is on but this build has no model to run, so the message points to a remote
  // embedder instead of claiming that search uses vectors.
  if (e.embed)
    return check_item("embedder", name, purpose, "optional", "off",
                      "This build of REZ has no on-device embedding model, so search works by words and through the "
                      "graph. For the vector half, set a remote embedder (an OpenAI-compatible endpoint) in Settings "
                      "\u203a AI \u203a Knowledge.");
  return check_item("embedder", name, purpose, "optional", "off",
                    "Turned off in Settings \u203a AI \u203a Knowledge; search works by words and through the graph.");
}

// With the engine off the row is ok, since REZ's own memory serves alone. With it on, the three
// flags are read as steps: installed, running, reachable; the first missing one decides the
// message and the fix.
json::Value memory_row(bool on, const std::optional<json::Value>& status) {
  constexpr std::string_view purpose =
      "What agents remember between sessions: REZ's own memory, and the Dodezidov engine when it is on.";
  if (!on)
    return check_item("memory", "Memory", purpose, "crucial", "ok",
                      "REZ's own memory. Dodezidov is off (Settings \u203a Services turns it on).");
  const json::Value none;
  // No status reads as all flags false, which ends at the "not installed" row.
  const json::Value& s = status ? *status : none;
  const bool installed = is_true(s, "installed"), running = is_true(s, "running"), reachable = is_true(s, "reachable");
  auto row = [&](std::string_view state, std::string_view message, json::Value fix = nullptr,
                 std::optional<std::string> tool = std::nullopt) {
    return check_item("memory", "Memory (Dodezidov)", purpose, "crucial", state, message, std::move(fix),
                      std::move(tool));
  };
  if (installed && running && reachable) return row("ok", "Dodezidov answers.");
  const std::string start_tool = "rez_service_start {id:\"dodezidov\"}";
  // Running but not reachable counts as starting, giving amber rather than red, yet a restart is
  // offered in case it never gets further.
  if (installed && running)
    return row("starting", "Dodezidov is starting. Restart it if it stays this way.",
               action("Restart", "POST", "/api/services/dodezidov/start"), start_tool);
  if (installed)
    return row("problem", "Dodezidov is on but not running.", action("Start", "POST", "/api/services/dodezidov/start"),
               start_tool);
  return row("problem", "Dodezidov is on but not installed.",
             action("Install", "POST", "/api/services/dodezidov/install"), "rez_service_install {id:\"dodezidov\"}");
}

std::string node_hint() {
  return "Install Node.js 22.19 or newer (the LTS) from " + std::string(kNodeDownloadSite) +
         ", or with your package manager. Then restart REZ.";
}

// Reads major and minor from a line such as "v22.19.0" and compares them as numbers, so 22.9 is
// older than 22.19, which a text comparison would get wrong. What follows a second full stop is
// not checked.
bool node_new_enough(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && line[at] == 'v') ++at;
  // Reads digits from the shared position and moves it past them, so the order of calls matters.
  // It fails when no digit stands there.
  auto number = [&](std::optional<unsigned long>& out) {
    const std::size_t begin = at;
    // At most 9 digits are taken, which fits a 32-bit unsigned long. A tenth digit stays unread
    // and then fails the test for a full stop.
    unsigned long n = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' && at - begin < 9) n = n * 10 + (line[at++] - '0');
    if (at == begin) return false;
    out = n;
    return true;
  };
  std::optional<unsigned long> major, minor;
  if (!number(major)) return false;
  // A major version alone is refused: "22" has no minor to compare with 19.
  if (at >= line.size() || line[at] != '.') return false;
  ++at;
  if (!number(minor)) return false;
  if (at < line.size() && line[at] != '.') return false;  // "22.19x" is not a version
  // Any minor will do above 22, so 23.0 passes; 22.19 passes and 22.18 does not.
  return *major > 22 || (*major == 22 && *minor >= 19);
}

// Three outcomes: not found, new enough, or too old. Output that node_new_enough cannot parse also
// ends in the last one, with the raw text shown in the message.
json::Value node_row(const NodeCheck& n) {
  constexpr std::string_view purpose = "Runs the MCP server, the rez command line, the Claude add-on and the agent daemon.";
  if (!n)
    return check_item("node", "Node.js", purpose, "crucial", "problem", "Not found: " + n.error().message + " " + node_hint(),
                      check_again());
  const auto& [path, output] = *n;
  if (node_new_enough(output))
    return check_item("node", "Node.js", purpose, "crucial", "ok", "Node.js " + output + " (" + path + ").");
  return check_item("node", "Node.js", purpose, "crucial", "problem",
                    "Node.js " + output + " (" + path + ") is older than 22.19. " + node_hint(), check_again());
}

// Missing and Version settle the row at once. An Error leaves the switch, and the Node.js check
// then decides which cause is named.
json::Value mcp_row(const McpCheck& m, bool node_ok, const std::filesystem::path& tools, const ToolsCopyStatus& t) {
  constexpr std::string_view purpose = "The rez_* tools every agent session uses to drive REZ.";
  switch (m.kind) {
    case McpCheck::Kind::Missing:
      return check_item("mcp", "MCP server", purpose, "crucial", "problem",
                        "Not installed in " + tools.string() + ": agents have no rez_* tools. " +
                            tools_hint(t));
    case McpCheck::Kind::Version:
      return check_item("mcp", "MCP server", purpose, "crucial", "ok", "Installed (version " + m.text + "); it starts.");
    case McpCheck::Kind::Error:
      break;
  }
  // Without a usable Node.js the server cannot start, so its own error would only distract; the
  // row points to the Node.js row instead.
  if (!node_ok)
    return check_item("mcp", "MCP server", purpose, "crucial", "problem",
                      "Installed, but it cannot start without Node.js (see the Node.js row).", check_again());
  // Only the first line of the error is shown. Without a line break find returns npos, and substr
  // then keeps the whole text.
  const std::string first = m.text.substr(0, m.text.find('\n'));
  return check_item("mcp", "MCP server", purpose, "crucial", "problem",
                    "Installed, but it does not start: " + first +
                        ". Restart REZ to copy the tools again; if it still fails, install REZ Zevireru again.",
                    check_again());
}

// One function serves two files: "claude-mod" gets the add-on's wording and any other id the
// launcher's. Both are crucial, and a missing file adds the advice on copying the tools.
json::Value tool_file_row(std::string_view id, const std::filesystem::path& tools, bool present,
                          const ToolsCopyStatus& t) {
  const bool mod = id == "claude-mod";
  const std::string_view name = mod ? "Claude add-on (rez-interactive)" : "Agent daemon launcher";
  const std::string_view purpose =
      mod ? "Shows REZ's tasks, questions and context in Claude Code's own window (the rez-interactive add-on)."
          : "The file REZ starts the agent daemon from.";
  if (present) return check_item(id, name, purpose, "crucial", "ok", "Installed.");
  const std::string_view effect = mod ? "Claude Code opens without REZ's panel." : "the agent daemon cannot start.";
  return check_item(id, name, purpose, "crucial", "problem",
                    "Not installed in " + tools.string() + ": " + std::string(effect) + " " + tools_hint(t));
}

// Makes one row for each service with an id and a status, and also appends the names of installed
// services that require Docker to need_docker. docker_row takes such a list, so it has to be
// filled first.
json::Array service_rows(const std::vector<ServiceRowInput>& services, const std::vector<std::string>& project_services,
                         std::vector<std::string>& need_docker) {
  json::Array rows;
  for (const auto& in : services) {
    const std::string id = text_or(in.entry, "id", "");
    // "dodezidov" is left out because memory_row already reports it; a second row would count the
    // same problem twice.
    if (id.empty() || id == "dodezidov" || !in.status) continue;
    const json::Value& st = *in.status;
    const std::string name = text_or(st, "name", id);
    const std::string purpose = text_or(in.entry, "description", "");
    // A service the project lists is crucial, so its problem turns the light red; the same problem
    // in another service gives amber.
    bool ours = false;
    for (const auto& p : project_services) ours = ours || p == id;
    const std::string_view level = ours ? "crucial" : "optional";
    const bool installed = is_true(st, "installed"), running = is_true(st, "running");
    // Only installed services count here, so one that is merely on offer does not call for a
    // Docker row.
    if (installed && is_true(in.entry, "requiresDocker")) need_docker.push_back(name);
    const std::string row_id = "service:" + id;
    auto row = [&](std::string_view state, std::string message, json::Value fix = nullptr,
                   std::optional<std::string> tool = std::nullopt) {
      rows.push_back(check_item(row_id, name, purpose, level, state, message, std::move(fix), std::move(tool)));
    };
    const std::string start_path = "/api/services/" + id + "/start";
    const std::string start_tool = "rez_service_start {id:\"" + id + "\"}";
    // A status without the managed flag counts as managed; only an explicit false leads to the
    // branches for services run elsewhere.
    if (!is_false(st, "managed")) {
      // Comes before the general "not running" case, as an idle n8n is expected: it gives off
      // instead of a problem.
      if (installed && id == "n8n" && !running)
        row("off", "Installed; it starts when an automation needs it.", action("Start", "POST", start_path), start_tool);
      else if (installed && running)
        row(is_true(st, "reachable") ? "ok" : "starting", is_true(st, "reachable") ? "Running." : "Starting.");
      else if (installed)
        row("problem",
            std::string("Installed, not running.") +
                (is_false(st, "dockerAvailable") ? " Docker is not running, and it needs Docker." : ""),
            action("Start", "POST", start_path), start_tool);
      else
        row(ours ? "problem" : "absent", "Not installed.", action("Install", "POST", "/api/services/" + id + "/install"),
            "rez_service_install {id:\"" + id + "\"}");
    } else if (is_true(st, "reachable")) {
      // For a service REZ does not manage, reachability is the only thing judged; whether it is
      // installed or running is not considered.
      row("ok", "Answers.");
    } else {
      row("problem", "Does not answer, and REZ does not manage it: start it where it runs.",
          action("Retry", "GET", "/api/services/" + id + "/status"));
    }
  }
  return rows;
}

// No row when nothing needs Docker, so its absence then does not affect the light. Otherwise the
// row is optional, even if a service that needs it is crucial.
std::optional<json::Value> docker_row(const std::vector<std::string>& need_docker, bool docker_answers) {
  if (need_docker.empty()) return std::nullopt;
  constexpr std::string_view purpose = "Runs the services that come as containers.";
  if (docker_answers) return check_item("docker", "Docker", purpose, "optional", "ok", "Running.");
  std::string names;
  for (const auto& n : need_docker) names += (names.empty() ? "" : ", ") + n;
  // The verb follows the count: one name gives "a needs it", two give "a, b need it".
  return check_item("docker", "Docker", purpose, "optional", "problem",
                    "Not running; " + names + " need" + (need_docker.size() == 1 ? "s" : "") +
                        " it. Start Docker (or Podman), then Retry.",
                    action("Retry", "GET", "/api/health/services"));
}

// Checks go from the outside in: installed, then its Python, then the version. Not being installed
// is absent rather than a problem, as the tool is optional.
json::Value graphify_row(const GraphifyReading& g) {
  constexpr std::string_view purpose = "Builds an Application's graph of its documents (Applications \u203a Graphify).";
  const std::string where = "Applications \u203a Graphify";
  auto row = [&](std::string_view state, std::string message) {
    return check_item("graphify", "Graphify", purpose, "optional", state, message);
  };
  if (!g.installed) return row("absent", "Not installed. " + where + " installs it when you want it.");
  if (!g.python_present)
    return row("problem", "Installed, but its Python is gone from its folder, so it cannot run. Install it again from " +
                              where + ".");
  // The versions are compared as text for equality, so a newer one than the pinned is a problem as
  // well as an older one.
  if (g.installed_version != g.pinned_version)
    return row("problem", "Version " + g.installed_version + " is installed; REZ runs " + g.pinned_version +
                              ". Install it again from " + where + ".");
  return row("ok", "Version " + g.installed_version + ", the one REZ runs.");
}

// Combines the installed version with whether npm was found. Install is offered only where npm can
// carry it out; without npm the fix is to check again after installing Node.js. A matching version
// is ok even when npm is missing.
json::Value razud_row(const std::optional<std::string>& v, bool npm_found) {
  constexpr std::string_view purpose =
      "Reads code into the Code map's calls and imports (without it, a simpler reader is used).";
  const std::string npm = "npm (it comes with Node.js) is not found on the PATH, so it cannot be installed. Install "
                          "Node.js 22 or newer from " +
                          std::string(kNodeDownloadSite) + ", then Check again.";
  auto row = [&](std::string_view state, std::string message, json::Value fix = nullptr) {
    return check_item("razud", "Razud", purpose, "optional", state, message, std::move(fix));
  };
  auto install = [] { return action("Install", "POST", "/api/kg/code/install"); };
  // Without npm the missing reader is a problem, since it cannot be added; with npm it is just
  // absent, since the Code map works without it.
  if (!v && !npm_found) return row("problem", "Not installed. " + npm, check_again());
  if (!v) return row("absent", "Not installed; the Code map reads code without it. Install adds it.", install());
  // Built after both tests for a missing version, because it dereferences v.
  const std::string other = "Version " + *v + " is installed; REZ runs " + std::string(kRazudPin) + ". ";
  if (*v != kRazudPin && !npm_found) return row("problem", other + npm, check_again());
  if (*v != kRazudPin) return row("problem", other + "Install puts that one in.", install());
  return row("ok", "Version " + *v + ", the one REZ runs.");
}

}  // namespace rez::health_board
