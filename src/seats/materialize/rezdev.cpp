// rezdev materialize ... and rezdev mcp-approvals ...: a seat's
// materialization and the approvals digest on their own.
//   materialize run ROOT PROJECT [--agent A] [--launching]
//                            stdin {instructions, task, role, loadout, skills, mcp}
//                            (each optional; the lists default to the project's)
//   materialize servers ROOT the merged MCP server catalogue {servers, warnings}
//   materialize subagent     stdin {role, entry?, model?}: the sub-agent file's text
//   mcp-approvals digest     stdin one server entry: its approval digest
//   mcp script-path          the system's MCP server script, as a JSON text
//   mcp register PORT        the Claude Code registration for that port: its
//                            sentence, or null when there was nothing to do
#include <cstdio>
#include <string>

#include "seats/materialize/data_plane.hpp"
#include "seats/materialize/parts.hpp"
#include "seats/materialize/run.hpp"
#include "seats/mcp_approvals/mcp_approvals.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "project/project_store/project.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace materialize = rez::materialize;

// Returns 0 so that a handler can end with it; failures go through rezdev::fail instead.
int print_materialize(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

json::Value texts_materialize(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Keeps "not given" apart from "given but empty": nothing for a missing value or one that is not
// an array, an empty list for []. run_materialize relies on this, as only the former falls back to
// the project's lists. Elements that are not strings are dropped, so ["a", 1] gives a alone.
std::optional<std::vector<std::string>> text_list(const json::Value* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// A value of the wrong type is treated as absent, so {"task": 5} sets no task and raises no error.
std::optional<std::string> text_of_materialize(const json::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// No field is required: a missing label takes the id, and the three lists stay unset when absent
// instead of becoming empty.
materialize::Role role_of(const json::Value& v) {
  materialize::Role r;
  r.id = text_of_materialize(v.find("id")).value_or("");
  r.label = text_of_materialize(v.find("label")).value_or(r.id);
  r.instructions = text_of_materialize(v.find("instructions")).value_or("");
  const json::Value* sub = v.find("subagent");
  // Only a JSON true counts; the text "true" gives false.
  r.subagent = sub && sub->is_bool() && sub->as_bool();
  r.skills = text_list(v.find("skills"));
  r.mcp = text_list(v.find("mcp"));
  r.tools = text_list(v.find("tools"));
  r.doc_format = text_of_materialize(v.find("docFormat"));
  return r;
}

// servers and subagent need their exact argument count and return early; everything after them
// belongs to run.
int run_materialize(const rezdev::Args& a) {
  const char* usage =
      "usage: rezdev materialize run ROOT PROJECT [--agent A] [--launching] | servers ROOT | subagent";
  if (a.empty()) return rezdev::fail(usage);
  if (a[0] == "servers" && a.size() == 2) {
    const auto list = materialize::load_mcp_servers(a[1]);
    json::Array rows;
    for (const auto& d : list.servers) rows.push_back(json::to_value(d));
    return print_materialize(json::Object{{"servers", std::move(rows)}, {"warnings", texts_materialize(list.warnings)}});
  }
  if (a[0] == "subagent" && a.size() == 1) {
    auto v = json::parse(rezdev::read_stdin());
    const json::Value* role = v ? v->find("role") : nullptr;
    if (!role || !role->is_object()) return rezdev::fail("materialize subagent takes {role, entry?, model?}");
    // Stays unset unless an object was given, and subagent_markdown then gets a null pointer, not
    // an entry with empty fields.
    std::optional<materialize::BuiltinRoleEntry> entry;
    if (const json::Value* e = v->find("entry"); e && e->is_object()) {
      entry.emplace();
      entry->description = text_of_materialize(e->find("description")).value_or("");
      entry->tier = text_of_materialize(e->find("tier")).value_or("");
      const json::Value* ro = e->find("readOnly");
      entry->read_only = ro && ro->is_bool() && ro->as_bool();
    }
    const std::string text =
        materialize::subagent_markdown(role_of(*role), entry ? &*entry : nullptr, text_of_materialize(v->find("model")));
    // Printed as a JSON text, so a reader has to decode it to get the file's own line breaks.
    return print_materialize(json::Value(text));
  }
  if (a[0] != "run" || a.size() < 3) return rezdev::fail(usage);
  materialize::MaterializeRequest req;
  req.root = a[1];
  req.project_id = a[2];
  bool launching = false;
  // The options may come in either order. --agent as the last word has no value to take and falls
  // through to the usage message.
  for (std::size_t i = 3; i < a.size(); ++i) {
    if (a[i] == "--launching") launching = true;
    else if (a[i] == "--agent" && i + 1 < a.size()) req.agent = a[++i];
    else return rezdev::fail(usage);
  }
  const std::string input = rezdev::read_stdin();
  json::Value in = json::Object{};
  // Blank stdin keeps the empty object, so the fields take their defaults; anything else must
  // parse to an object.
  if (input.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto v = json::parse(input);
    if (!v || !v->is_object()) return rezdev::fail("materialize run takes a JSON object on stdin");
    in = std::move(*v);
  }
  req.instructions = text_of_materialize(in.find("instructions")).value_or("");
  req.task = text_of_materialize(in.find("task"));
  if (const json::Value* r = in.find("role"); r && r->is_object()) req.role = role_of(*r);
  // The mcp list in here travels inside the request and is separate from the top-level mcp read
  // below, which is passed beside it.
  if (const json::Value* l = in.find("loadout"); l && l->is_object()) {
    materialize::LoadoutSelection sel;
    sel.mcp = text_list(l->find("mcp"));
    sel.rez_toolsets = text_list(l->find("rezToolsets"));
    // A missing isolation, or one that is not a text, is an empty optional and not equal to
    // "lean", so it gives false.
    sel.lean = text_of_materialize(l->find("isolation")) == std::optional<std::string>("lean");
    req.loadout = sel;
  }
  auto skills = text_list(in.find("skills"));
  auto mcp = text_list(in.find("mcp"));
  req.workdir = req.root / req.project_id;
  // The project is read only when a list is missing, so giving both skips this lookup and its
  // errors. An explicit [] counts as given and stays empty.
  if (!skills || !mcp) {
    auto meta = rez::project::get(req.root, req.project_id);
    if (!meta) return rezdev::fail(meta.error().message);
    if (!skills) skills = meta->ai.skills;
    if (!mcp) mcp = meta->ai.mcp;
  }
  // Both lists are set by now, which the * in the second call needs.
  auto m = launching ? materialize::materialize_seat(req, skills, mcp) : materialize::materialize(req, *skills, *mcp, false);
  if (!m) return rezdev::fail(m.error());
  json::Object o = m->reply_json().as_object();
  o.push_back("instructionsFile", m->instructions_file.string());
  o.push_back("mcpConfig", m->mcp_config.string());
  o.push_back("markdown", m->markdown);
  return print_materialize(json::Value(std::move(o)));
}

int run_approvals(const rezdev::Args& a) {
  if (a.size() != 1 || a[0] != "digest") return rezdev::fail("usage: rezdev mcp-approvals digest");
  // The shape of the value is not checked here; only text that does not parse is refused.
  auto v = json::parse(rezdev::read_stdin());
  if (!v) return rezdev::fail("mcp-approvals digest takes one JSON value on stdin");
  return print_materialize(json::Value(rez::mcp_approvals::digest(*v)));
}

int run_mcp(const rezdev::Args& a) {
  constexpr const char* usage = "usage: rezdev mcp script-path | register PORT";
  if (a.size() == 1 && a[0] == "script-path")
    return print_materialize(json::Value(materialize::server_script_path().string()));
  if (a.size() != 2 || a[0] != "register") return rezdev::fail(usage);
  unsigned long port = 0;
  // stoul stops at the first character it cannot use, so used is compared with the length: 80x
  // reads as 80 with used 2 against a length of 3 and is refused. Text with no number, or one too
  // large, throws and ends in the same usage message.
  try {
    std::size_t used = 0;
    port = std::stoul(a[1], &used);
    if (used != a[1].size() || port == 0 || port > 65535) return rezdev::fail(usage);
  } catch (...) {
    return rezdev::fail(usage);
  }
  auto said = materialize::register_with_claude_code(&materialize::run_claude, static_cast<std::uint16_t>(port));
  // null covers a script that is not there, a claude that could not be run for the first query,
  // and a registration that already matches. A sentence is printed for a new registration and for
  // a failed one alike.
  return print_materialize(said ? json::Value(*said) : json::Value());
}

}  // namespace

// These objects are built at program start and tie a first word to its usage text and handler,
// whose a[0] is the word after it. The handlers spell out their usage again, so a change to the
// options belongs in both places.
static rezdev::Family materialize_family("materialize", "run ROOT PROJECT [--agent A] [--launching]|servers ROOT|subagent",
                                         &run_materialize);
static rezdev::Family approvals_family("mcp-approvals", "digest", &run_approvals);
static rezdev::Family mcp_family("mcp", "script-path|register PORT", &run_mcp);
