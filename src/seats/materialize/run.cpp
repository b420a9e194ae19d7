// The materialization run: what a seat's agent program reads at start,
// written into the project folder in one pass under one process-wide lock.
#include "seats/materialize/run.hpp"

#include <algorithm>
#include <mutex>

#include "governance/agent_grants/store.hpp"
#include "seats/agent_roles/agent_roles.hpp"
#include "seats/materialize/parts.hpp"
#include "seats/mcp_approvals/mcp_approvals.hpp"
#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "project/doc_format_resolve/resolve.hpp"
#include "planning/charter/charter.hpp"
#include "project/config/store.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"
#include "project/skills/skills.hpp"

namespace rez::materialize {

// The document format turns from an enum into its word, which materialize parses again; a role
// without one stays unset.
Role role_of(const agent_roles::Role& r) {
  return Role{r.id, r.label, r.instructions, r.subagent, r.builtin, r.skills, r.mcp, r.tools,
              r.doc_format ? std::optional<std::string>(agent_roles::word(*r.doc_format)) : std::nullopt};
}

// Materialization holds this from its first step to its last. The mutex is not recursive, so code
// that already holds it must not call materialize.
std::mutex& record_lock() {
  static std::mutex m;
  return m;
}

namespace {

json::Value list_json(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Whether every server of the project's .mcp.json, as it will be after this
// run, is approved: the system's own content is; a file the run leaves
// alone counts by the person's approvals.
bool all_project_servers_approved(const fs::path& file, const std::string& ours, const MaterializedRecord& previous) {
  // With no file there, the run will write its own content, which counts as approved. A path that
  // exists but cannot be read as bytes does not.
  ExistingFile found = read_existing(file);
  if (found.kind == ExistingFile::Absent) return true;
  if (found.kind != ExistingFile::Bytes) return false;
  const std::string had = skills::sha256_hex(found.bytes);
  if (had == skills::sha256_hex(ours)) return true;
  // Bytes that still match the digest recorded by the last run are REZ's own earlier output, even
  // where the new content differs.
  if (auto it = previous.find(file.string()); it != previous.end() && it->second == had) return true;
  auto v = json::parse(found.bytes);
  if (!v || !v->is_object()) return false;
  const json::Value* s = v->find("mcpServers");
  // No mcpServers member means there is nothing to approve, whereas one that is not an object
  // cannot be checked and counts as unapproved.
  if (!s) return true;
  if (!s->is_object()) return false;
  for (const auto& [name, entry] : s->as_object())
    if (!mcp_approvals::is_approved(file, name, entry)) return false;
  return true;
}

// The servers of the system's own .mcp.json are approved by "rez".
void approve_own_servers(const fs::path& file, const std::string& content, std::vector<std::string>& warnings) {
  auto v = json::parse(content);
  const json::Value* s = v ? v->find("mcpServers") : nullptr;
  if (!s || !s->is_object()) return;
  for (const auto& [name, entry] : s->as_object()) {
    const std::string d = mcp_approvals::digest(entry);
    // An entry already approved with the same digest is left alone, so a person's approval is not
    // overwritten by one from "rez". A changed entry has another digest and is recorded again.
    if (auto a = mcp_approvals::find(file, name); a && a->digest == d) continue;
    // The files are already written at this point, so a failed record becomes a warning and ends
    // the loop rather than failing the run.
    if (auto st = mcp_approvals::record(file, name, d, "rez"); !st) {
      warnings.push_back(st.error().message);
      return;
    }
  }
}

}  // namespace

// Only the files, the warnings and what spaces added are answered. The vault references and the
// session's config paths stay with the C++ caller.
json::Value Materialized::reply_json() const {
  return json::Object{{"files", list_json(files)},
                      {"warnings", list_json(warnings)},
                      {"fromSpace", json::Object{{"skills", list_json(from_space.skills)},
                                                 {"mcp", list_json(from_space.mcp)}}}};
}

// Collects every file as an entry first and writes them together in write_entries, so an error
// found earlier leaves the project's files untouched. The launching flag decides whether the
// seat's instructions, and its own config in a conflict, are written.
Result<Materialized, std::string> materialize(const MaterializeRequest& req, const std::vector<std::string>& skill_list,
                                              const std::vector<std::string>& mcp_list, bool launching) {
  // Held for the whole run, because the record read below must still describe the folder when the
  // new files are written.
  std::lock_guard lk(record_lock());
  Materialized out;
  std::vector<std::string>& warnings = out.warnings;

  std::optional<config::Workspace> workspace;
  // An unreadable workspace is no error here; the instructions then get no planning settings.
  if (auto w = config::load_workspace(config::store_for(req.root))) workspace = std::move(*w);

  const auto role_format = req.role && req.role->doc_format ? doc_format::parse_format(*req.role->doc_format)
                                                             : doc_format::Unset;
  out.markdown = doc_format::resolve_for_root(req.root, req.project_id, role_format).format == doc_format::Markdown;
  // The format is resolved a second time without the role, since the writer needs both the
  // project's answer and this seat's.
  const bool project_markdown =
      doc_format::resolve_for_root(req.root, req.project_id, doc_format::Unset).format == doc_format::Markdown;

  // Spaces add no skills or servers until spaces carry them.
  const EnabledSets sets = enabled_sets(req.root, req.project_id, skill_list, mcp_list, {}, warnings);
  out.from_space = sets.added;

  auto dir = project::project_dir(req.root, req.project_id);
  if (!dir) return std::unexpected(dir.error().message);
  const fs::path project = *dir;
  const fs::path system = project / ".rez";
  const fs::path agents = system / "agents";

  const std::vector<ServerDef> servers = load_mcp_servers(req.root).servers;
  const bool shared = config::ai_mcp_shared(req.root);
  const Selection sel = select(sets, req.role, req.loadout, out.markdown, servers, warnings);

  auto refs = collect_server_refs(servers, sel.project_mcp);
  if (!refs) return std::unexpected(refs.error());
  out.vault_refs = std::move(*refs);

  std::vector<FileEntry> entries;
  const fs::path project_mcp = project / ".mcp.json";
  // The project's file never carries a toolset restriction; only a seat's own file does. Warnings
  // are gathered here, and the seat document below passes nullptr for them.
  const std::string project_doc = mcp_servers_document(servers, sel.project_mcp, &warnings, std::nullopt, shared);
  entries.push_back({project_mcp, project_doc});
  out.mcp_config = project_mcp;
  out.instructions_file = agents / (req.agent + ".md");
  const fs::path seat_mcp = agents / (req.agent + ".mcp.json");

  std::optional<std::string> conflict_file;  // the seat's own file built for a conflict
  // A role or loadout narrows by having a server list at all, so an empty list counts too and
  // gives the seat its own file.
  const bool narrowed = (req.role && req.role->mcp) || (req.loadout && req.loadout->mcp) || sel.toolsets;
  if (narrowed) {
    entries.push_back({seat_mcp, mcp_servers_document(servers, sel.seat_mcp, nullptr, sel.toolsets, shared)});
    auto seat_refs = collect_server_refs(servers, sel.seat_mcp);
    if (!seat_refs) return std::unexpected(seat_refs.error());
    // The seat's references replace the project's, because the session reads only the seat's file.
    out.vault_refs = std::move(*seat_refs);
    out.mcp_config = seat_mcp;
  } else if (auto conflict = project_mcp_conflicts(project_mcp, system / "materialized.json", servers)) {
    std::string names;
    for (const auto& n : conflict->names) names += (names.empty() ? "" : ", ") + n;
    // The warning is given on every run that meets the conflict, but its last part only at a
    // launch, when the replacement config is really built.
    warnings.push_back(project_mcp.string() + " defines " + names +
                       ", which REZ ships, and a project's file cannot replace it" +
                       (launching ? "; this session is handed REZ's definition from its own config" : ""));
    if (launching) {
      // Shipped means "rez" itself or a bundled catalogue entry. Servers from other sources do not
      // count, so the project's approved definition may stand for those.
      auto is_shipped = [&](std::string_view id) {
        return std::any_of(servers.begin(), servers.end(), [&](const ServerDef& d) {
          return d.id == id && (d.id == "rez" || d.source == "bundled");
        });
      };
      // Filled in two passes: the project's approved servers first, then the selected ones from
      // the catalogue. If the file defines rez and an approved foo, and rez and docs are selected,
      // the result is foo, rez, docs, with rez in REZ's definition.
      json::Object own;
      for (const auto& [name, entry] : conflict->servers) {
        if (is_shipped(name)) continue;
        // A repository never approves its own servers: the person does.
        if (!mcp_approvals::is_approved(project_mcp, name, entry)) {
          warnings.push_back(project_mcp.string() + ": MCP server '" + name +
                             "' is the project's own and not approved in REZ — left out of this session");
          continue;
        }
        own.push_back(name, entry);
      }
      for (const auto& name : sel.project_mcp) {
        auto it = std::find_if(servers.begin(), servers.end(), [&](const ServerDef& d) { return d.id == name; });
        // A selected name that the catalogue lacks or marks unavailable is passed over, since
        // there is no usable definition to hand out.
        if (it == servers.end() || it->unavailable) continue;
        if (is_shipped(name))
          own.set(name, server_json(*it, std::nullopt));
        else if (!own.contains(name))
          own.push_back(name, server_json(*it, std::nullopt));
      }
      conflict_file = pretty_json(json::Object{{"mcpServers", std::move(own)}});
      // The text is also kept in conflict_file, so the file can be compared with it after the
      // write.
      entries.push_back({seat_mcp, *conflict_file});
      out.mcp_config = seat_mcp;
    }
  }

  // Must be read before write_entries, as its digests tell files REZ wrote earlier from ones
  // somebody changed.
  const MaterializedRecord previous = read_record(system / "materialized.json");
  const bool enable_all = all_project_servers_approved(project_mcp, project_doc, previous);
  // Without full approval the key is left out altogether, not written as false.
  entries.push_back({project / ".claude" / "settings.json",
                     pretty_json(enable_all ? json::Object{{"enableAllProjectMcpServers", true}} : json::Object{})});

  // The shared bank is seeded once for the whole run, then read as it is.
  const skills::Bank shared_bank = skills::shared_bank(req.root);
  // Seeding is skipped when no skill is selected. Its failure is kept for later, because skills
  // from the project's own bank do not depend on it.
  const Status seeded = sel.skills.empty() ? Status{} : skills::seed(shared_bank);
  const skills::Bank bank{shared_bank.root, false};
  const auto project_bank = skills::project_bank(req.root, req.project_id);
  for (const auto& name : sel.skills) {
    // A project's own copy of a skill wins over the shared one of the same name.
    const bool own = project_bank && skills::has_skill_file(*project_bank, name);
    auto files = !own && !seeded ? Result<std::vector<skills::SkillFile>>(
                                       std::unexpected(Error{"seed skills: " + seeded.error().message}))
                                 : skills::read_files(own ? *project_bank : bank, name);
    if (!files) {
      // A skill that cannot be read costs a warning and not the run; rez-mdx alone is passed over
      // silently.
      if (name != "rez-mdx") warnings.push_back("skill '" + name + "': " + files.error().message + " — skipped");
      continue;
    }
    for (auto& f : *files) entries.push_back({project / ".claude" / "skills" / name / f.path, std::move(f.content)});
  }

  // The sub-agent files of the person's roles that can serve as one; a
  // lean seat gets none.
  if (!sel.lean)
    for (const auto& r : agent_roles::list(req.root)) {
      if (!r.subagent) continue;
      const auto builtin = agent_roles::builtin_entry(r);
      // A built-in role marked this way gets no file even when its stored copy has the subagent
      // flag set.
      if (builtin && builtin->not_a_subagent) continue;
      const Role role = role_of(r);
      std::optional<BuiltinRoleEntry> entry;
      if (builtin) entry = BuiltinRoleEntry{r.label, "", builtin->read_only, builtin->not_a_subagent};
      entries.push_back({project / ".claude" / "agents" / (r.id + ".md"), subagent_markdown(role, entry ? &*entry : nullptr)});
    }

  // A run that is no launch adds no instructions entry, so the file from the seat's last start
  // stays as it was.
  if (launching) {
    InstructionsInput in{req.root, req.project_id, req.role, req.task, req.instructions, out.markdown,
                         charter::agent_markdown(req.root, req.project_id),
                         workspace ? &workspace->planning : nullptr};
    entries.push_back({out.instructions_file, instructions_text(in)});
  }

  // The writer gets the full list of enabled skills, not the seat's selection, and hears of the
  // seat's config path only at a launch.
  WriteContext cx{project,     system, project / ".claude" / "settings.json", previous,
                  launching ? std::optional<fs::path>(seat_mcp) : std::nullopt,
                  skill_list, project_markdown, out.markdown, sel.lean, enable_all};
  auto record = write_entries(entries, cx, warnings);
  if (!record) return std::unexpected(record.error());

  // The writer may leave a file it does not own in place. The bytes are read back because the
  // session would otherwise start with a stranger's config at the path it is handed.
  if (conflict_file) {
    auto back = read_existing(seat_mcp);
    if (back.kind != ExistingFile::Bytes || back.bytes != *conflict_file)
      return std::unexpected(seat_mcp.string() +
                             " exists and was not written by REZ; remove it so the session can be handed REZ's "
                             "definitions in place of the project's own .mcp.json");
  }
  // Approval is given only if the record holds the digest of exactly this content; a project's own
  // file that was left alone never gains it here.
  if (auto it = record->find(project_mcp.string());
      it != record->end() && it->second == skills::sha256_hex(project_doc))
    approve_own_servers(project_mcp, project_doc, warnings);

  update_git_exclude(project, *record, warnings);
  for (const auto& [key, digest] : *record) out.files.push_back(key);
  return out;
}

// The name is checked first because it becomes a file name under .rez/agents. A list that was
// passed is used as it is, even empty; only a missing one is read from the project.
Result<Materialized, std::string> materialize_seat(const MaterializeRequest& req,
                                                   std::optional<std::vector<std::string>> skills,
                                                   std::optional<std::vector<std::string>> mcp) {
  if (auto st = agent_grants::check_agent_name(req.agent); !st) return std::unexpected(st.error().message);
  if (!skills || !mcp) {
    auto meta = project::get(req.root, req.project_id);
    if (!meta) return std::unexpected(meta.error().message);
    if (!skills) skills = meta->ai.skills;
    if (!mcp) mcp = meta->ai.mcp;
  }
  return materialize(req, *skills, *mcp, true);
}

// Null means nothing was refreshed: the project cannot be found or read, or its record names no
// MCP config because it was never materialized.
json::Value rematerialize_project(const fs::path& root, const std::string& project_id, const fs::path& workdir) {
  auto dir = project::project_dir(root, project_id);
  if (!dir) return nullptr;
  auto meta = project::get(root, project_id);
  if (!meta) return nullptr;
  if (!record_names_mcp_config(*dir / ".rez" / "materialized.json")) return nullptr;
  // No agent, role or loadout is set, since this run serves the project's shared files and not one
  // seat.
  MaterializeRequest req;
  req.root = root;
  req.project_id = project_id;
  req.workdir = workdir;
  auto done = materialize(req, meta->ai.skills, meta->ai.mcp, false);
  // A failure is answered as an object with a warning, so callers can read "warnings" in both
  // outcomes; "files" is then absent.
  if (!done) return json::Object{{"warnings", json::Array{"could not re-materialize: " + done.error()}}};
  return done->reply_json();
}

}  // namespace rez::materialize
