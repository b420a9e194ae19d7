/*
 * Turns a named loadout into what an agent program is started with: command line arguments,
 * environment entries, a settings object and, for Claude, a plugin folder written under the
 * project. apply finds the loadout, loads the catalogue and hands both to the adapter for the
 * requested agent, then appends the resulting arguments to the caller's. The adapters do not fail
 * as a whole: they record what was applied, what the program has no switch for and what had to be
 * left out, and outcome_json reports those lists. For Claude, the settings are merged into the
 * arguments after those have been appended.
 */
#include "seats/loadouts/apply.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "governance/agent_grants/store.hpp"
#include "seats/agent_roles/agent_roles.hpp"
#include "terminals/hook_channel/install.hpp"
#include "terminals/hook_channel/small_file.hpp"
#include "seats/materialize/materialize.hpp"
#include "seats/session_start/session_start.hpp"
#include "base/filesys/replace.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/config/store.hpp"
#include "v2/project_records/ids.hpp"
#include "project/skills/skills.hpp"

namespace rez::loadouts {

namespace {

// The file count and the byte total both apply to one skill folder taken from the catalogue;
// skills read from a bank do not pass through copy_folder.
constexpr std::size_t kMaxSkillFiles = 300;
constexpr std::uint64_t kMaxSkillBytes = 8u << 20;
constexpr std::uint64_t kMaxAgentFile = 262144;

std::string errno_text(int e) { return std::strerror(e); }

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A skill's files from a bank that holds it (seeded first), or none.
std::optional<std::vector<skills::SkillFile>> from_bank(const std::optional<fs::path>& root, const std::string& name) {
  if (!root) return std::nullopt;
  skills::Bank bank{*root, false};
  // A bank without the skill, and one whose files cannot be read, both give none, so the caller
  // goes on to its next source instead of failing.
  if (!skills::has_skill_file(bank, name)) return std::nullopt;
  auto files = skills::read_files(bank, name);
  if (!files) return std::nullopt;
  return std::move(*files);
}

// A catalogue skill's folder, walked depth first, links skipped, within
// 300 files and 8 MiB.
Result<std::vector<skills::SkillFile>, std::string> copy_folder(const fs::path& dir) {
  std::vector<skills::SkillFile> out;
  std::uint64_t total = 0;
  // Folders still to be read wait on this stack instead of in recursive calls, so deep nesting
  // does not use up the call stack.
  std::vector<fs::path> stack{dir};
  const std::string too_big = dir.string() + " is larger than a skill REZ copies (" + std::to_string(kMaxSkillFiles) +
                              " files, " + std::to_string(kMaxSkillBytes >> 20) + " MB)";
  while (!stack.empty()) {
    const auto d = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(d, ec), end;
    if (ec) return std::unexpected(d.string() + ": " + ec.message());
    // A failed increment moves the iterator to the end and stops the loop. The test of ec after
    // the loop is what tells such a failure from a folder that was read to its end.
    for (; it != end; it.increment(ec)) {
      // symlink_status looks at the entry itself. A status that follows links would report a
      // linked folder as a folder, and a link to a parent could then keep the walk going round.
      const auto st = it->symlink_status(ec);
      if (ec) return std::unexpected(it->path().string() + ": " + ec.message());
      if (st.type() == fs::file_type::symlink) continue;
      if (st.type() == fs::file_type::directory) {
        stack.push_back(it->path());
        continue;
      }
      if (st.type() != fs::file_type::regular) continue;
      // Tested before the file is read, so 300 files pass and the 301st ends the copy.
      if (out.size() >= kMaxSkillFiles) return std::unexpected(too_big);
      // The limit for the whole skill also serves as the limit for one file, so a single oversized
      // file ends in the same message as an oversized folder.
      const auto read = jsonfile::read_regular(it->path(), kMaxSkillBytes, true);
      if (!read.bytes) {
        if (read.error == EFBIG) return std::unexpected(too_big);
        return std::unexpected(it->path().string() + ": " + errno_text(read.error));
      }
      total += read.bytes->size();
      // Two files of 5 MiB each pass the limit per file, but their sum of 10 MiB is refused here.
      if (total > kMaxSkillBytes) return std::unexpected(too_big);
      // Paths are kept relative to the skill's own folder, since apply_claude joins them to the
      // skill's folder under the seat.
      out.push_back({fs::relative(it->path(), dir).generic_string(), std::move(*read.bytes)});
    }
    if (ec) return std::unexpected(d.string() + ": " + ec.message());
  }
  return out;
}

// Whether a folder between the project and the plugin folder is a link, so
// nothing is written through it.
std::optional<std::string> linked_step(const fs::path& project, const fs::path& dir) {
  fs::path at = project;
  // For a seat "a" this tests .rez, then .rez/loadouts, then .rez/loadouts/a. The project folder
  // itself is the starting point and is not tested.
  for (const auto& part : dir.lexically_relative(project)) {
    at /= part;
    struct stat st{};
    // lstat reports on the link and not on its target. A step that does not exist yet passes,
    // because write_file creates it later.
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return at.string() + " is a link, and REZ writes no file through one";
  }
  return std::nullopt;
}

}  // namespace

std::string autocompact_percent(unsigned handoff_percent) {
  // A handoff at 50 gives 60. At 5 the sum is 15 and is raised to 20; at 90 it is 100 and is
  // lowered to 95.
  unsigned v = std::min(handoff_percent + 10, 255u);
  v = std::clamp(v, 20u, 95u);
  return std::to_string(v);
}

std::string toml_key(std::string_view name) {
  // TOML reads a dot in a bare key as a step into a table, so "a.b" has to be quoted to stay one
  // name. An empty key has no bare form either.
  const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (bare) return std::string(name);
  return agent_trust::toml_basic_string(name);
}

std::string file_safe_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // Dots, colons and slashes all become '-', so the result is a single path step and cannot be
    // "..".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += keep ? static_cast<char>(c) : '-';
    // One '-' per character, not per byte.
    std::size_t len = 1;
    // The lead byte of a UTF-8 sequence tells its length: "é" is two bytes starting with 0xC3 and
    // yields one '-', so "café.md" becomes "caf--md".
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // The minimum keeps a sequence cut short at the end of the name from moving the index past it.
    i += std::min(len, name.size() - i);
  }
  return out.empty() ? "x" : out;
}

// Written whole: the agent program reads the seat's files while a later
// start may be writing them.
Result<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // The folder has to exist first, because the temporary file is staged beside the target.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(path.parent_path().string() + ": " + ec.message());
  const filesys::StageOptions through_umask{0666, false, true};
  if (auto w = filesys::replace(project::tmp_sibling_path(path), path, bytes, through_umask); !w)
    return std::unexpected(path.string() + ": " + errno_text(w.error().error));
  return {};
}

std::optional<std::string> project_memory(const fs::path& project_folder, const Loadout& l) {
  // Only a lean seat gets this text. apply_claude limits the setting sources under that same
  // isolation, while with isolation none the program keeps its own way of loading memory.
  if (l.memory != Memory::Project || l.isolation != Isolation::Lean) return std::nullopt;
  std::string out;
  for (const char* name : {"CLAUDE.md", "CLAUDE.local.md"}) {
    const auto r = jsonfile::read_regular(project_folder / name, 65536, true);
    // A file that cannot be read, is over 64 KiB or is not valid UTF-8 is passed over, and the
    // other one is still used.
    if (!r.bytes || !text::valid_utf8(*r.bytes)) continue;
    out += "\n## Project memory (" + std::string(name) + ")\n\n" + std::string(text::trim(*r.bytes)) + "\n";
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<CatalogEntry> find_claude_entry(const std::vector<CatalogEntry>& catalogue, std::string_view kind,
                                              std::string_view reference) {
  std::optional<std::string_view> plugin;
  std::string_view name = reference;
  // Only the first colon splits: "tools:lint" asks for "lint" of the plugin "tools", and "a:b:c"
  // asks for "b:c" of "a". Without a colon, an entry from any plugin or from none may match.
  if (const auto colon = reference.find(':'); colon != std::string_view::npos) {
    plugin = reference.substr(0, colon);
    name = reference.substr(colon + 1);
  }
  // The lower rank wins, so the person's own entry comes before the project's, and both come
  // before one from a plugin.
  auto rank = [](const std::string& scope) {
    if (scope == "user") return 0;
    if (scope == "project" || scope == "rez-materialized") return 1;
    if (scope == "plugin") return 2;
    return 3;
  };
  // These pointers refer into the caller's catalogue, so they are used only within this call and
  // the result is returned as a copy.
  std::vector<const CatalogEntry*> found;
  for (const auto& e : catalogue)
    if (e.agent == "claude" && e.kind == kind && e.name == name && e.path && (!plugin || e.plugin == *plugin))
      found.push_back(&e);
  // The stable sort keeps catalogue order among entries of equal rank, so the earlier one is
  // returned.
  std::stable_sort(found.begin(), found.end(),
                   [&](const CatalogEntry* a, const CatalogEntry* b) { return rank(a->scope) < rank(b->scope); });
  if (found.empty()) return std::nullopt;
  return *found.front();
}

AppliedLoadout apply_claude(const fs::path& project_folder, const std::string& seat, const Loadout& l,
                            const LoadoutContext& cx, const std::string& hook_command, unsigned handoff_percent) {
  AppliedLoadout out;
  // With neither skills nor agents no plugin folder is made, and one left by an earlier start is
  // not touched or passed on.
  if (!l.skills.empty() || !l.agents.empty()) {
    const fs::path dir = project_folder / ".rez" / "loadouts" / seat;
    std::optional<std::string> failed;
    // The seat name becomes a path step of a folder that is deleted as a whole below. The name
    // check and the link check must therefore both pass before remove_tree runs.
    if (auto bad = agent_grants::check_agent_name(seat); !bad) failed = bad.error().message;
    if (!failed) failed = linked_step(project_folder, dir);
    if (!failed)
      if (auto ec = paths::remove_tree(dir)) failed = dir.string() + ": " + ec.message();
    if (!failed) {
      json::Object manifest{{"name", "loadout"},
                            {"version", "1.0.0"},
                            {"description", "REZ's loadout for the seat '" + seat + "'"}};
      if (auto w = write_file(dir / ".claude-plugin" / "plugin.json", json::write_pretty(json::Value(manifest))); !w)
        failed = w.error();
    }
    if (failed) {
      // A failure here does not stop the start: the plugins, tools, memory and isolation below are
      // still worked out, and the seat begins without these skills and agents.
      out.left_out.push_back("the seat's plugin folder could not be written: " + *failed);
    } else {
      for (const auto& name : l.skills) {
        std::optional<std::string> why;
        // The project's bank comes before the shared one, so a project's version of a skill is
        // used in place of a shared one with the same name. The catalogue is searched only when
        // neither bank gives files.
        auto files = from_bank(cx.project_bank, name);
        if (!files) files = from_bank(cx.system_bank, name);
        if (!files) {
          const CatalogEntry* entry = nullptr;
          // The first entry with a path is taken, whichever agent program it belongs to. The name
          // is compared whole, without the split at a colon that find_claude_entry does.
          for (const auto& e : cx.catalogue)
            if (e.kind == "skill" && e.name == name && e.path) {
              entry = &e;
              break;
            }
          if (!entry) {
            why = "not in REZ's bank or the catalogue";
          } else if (auto copied = copy_folder(*entry->path)) {
            files = std::move(*copied);
          } else {
            why = copied.error();
          }
        }
        if (files) {
          const fs::path to = dir / "skills" / file_safe_name(name);
          // The first failed write ends this skill and puts it in left_out; the loop over the
          // names then goes on to the next skill.
          for (const auto& f : *files)
            if (auto w = write_file(to / f.path, f.content); !w) {
              why = w.error();
              break;
            }
        }
        if (why) out.left_out.push_back("skill '" + name + "': " + *why + " — left out");
        else out.copied_skills.push_back(name);
      }
      for (const auto& name : l.agents) {
        std::optional<std::string> text, why;
        // A REZ role is preferred to a catalogue agent of the same name, and its text is already
        // in memory, so no file is read for it.
        for (const auto& r : cx.roles)
          if (r.name == name) {
            text = r.agent_file;
            break;
          }
        if (!text) {
          const CatalogEntry* entry = nullptr;
          for (const auto& e : cx.catalogue)
            if (e.kind == "agent" && e.name == name && e.path) {
              entry = &e;
              break;
            }
          if (!entry) {
            why = "not a REZ role that is a sub-agent, nor in the catalogue";
          } else {
            const auto r = jsonfile::read_regular(*entry->path, kMaxAgentFile, true);
            // The four error codes tested below share one plain sentence; another error is given
            // in the system's own words.
            if (r.bytes) text = *r.bytes;
            else if (r.error == EFBIG || r.error == EINVAL || r.error == ELOOP || r.error == ENOENT)
              why = entry->path->string() + " is not an agent file REZ copies";
            else why = errno_text(r.error);
          }
        }
        if (text)
          if (auto w = write_file(dir / "agents" / (file_safe_name(name) + ".md"), *text); !w) why = w.error();
        if (why) out.left_out.push_back("agent '" + name + "': " + *why + " — left out");
        else out.copied_agents.push_back(name);
      }
      // The folder is passed even when each skill and agent was left out, since its manifest
      // exists by now. "skills" and "agents" are both marked as applied on the same ground, and
      // single misses stand in left_out.
      out.args.push_back("--plugin-dir");
      out.args.push_back(dir.string());
      out.plugin_dir = dir.string();
      out.applied.push_back("skills");
      out.applied.push_back("agents");
    }
  }
  // Unlike skills and agents, plugins are not copied: the program is pointed at the folder where
  // each is installed, with one --plugin-dir for each.
  for (const auto& name : l.plugins) {
    const CatalogEntry* entry = nullptr;
    for (const auto& e : cx.catalogue) {
      std::error_code ec;
      // With an error code, a path that cannot be examined counts as no folder instead of
      // throwing, and the search moves on to a later entry of that name.
      if (e.kind == "plugin" && e.name == name && e.path && fs::is_directory(*e.path, ec)) {
        entry = &e;
        break;
      }
    }
    if (entry) {
      out.args.push_back("--plugin-dir");
      out.args.push_back(entry->path->string());
    } else {
      out.left_out.push_back("plugin '" + name + "' is not installed here — left out");
    }
  }
  if (!l.plugins.empty()) out.applied.push_back("plugins");
  if (l.builtin_tools) {
    const std::string tools(text::trim(*l.builtin_tools));
    // "default" needs no flag. An empty text still goes out as an argument of its own after
    // --tools, so dropping empty arguments later would make the flag swallow the next one.
    if (tools != "default") {
      out.args.push_back("--tools");
      out.args.push_back(tools);
      out.applied.push_back("builtinTools");
    }
  }
  if (l.mcp || l.rez_toolsets) out.applied.push_back("mcp");
  out.applied.push_back("memory");
  if (l.memory == Memory::None) out.env.emplace_back("CLAUDE_CODE_DISABLE_AUTO_MEMORY", "1");
  if (l.isolation == Isolation::Lean) {
    // "local" is the value of --setting-sources, so these two must stay next to each other and in
    // this order.
    for (const char* a : {"--setting-sources", "local", "--no-chrome"}) out.args.push_back(a);
    // With the sources limited to local, hooks in the user's or the project's settings files are
    // not loaded, so the seat is given REZ's hooks through its own settings.
    json::Object hooks;
    for (const auto& row : hooks::hook_event_table()) {
      json::Object group;
      if (row.matcher) group.push_back("matcher", std::string(*row.matcher));
      json::Object entry{{"type", "command"},
                         {"command", hook_command},
                         {"timeout", json::Value(static_cast<std::int64_t>(row.timeout_secs))},
                         {"_rezManaged", true}};
      // The nesting is what the settings format expects: each event maps to an array of groups,
      // and a group holds an optional matcher and an array of commands.
      group.push_back("hooks", json::Array{json::Value(std::move(entry))});
      hooks.push_back(std::string(row.event), json::Array{json::Value(std::move(group))});
    }
    out.settings.push_back("hooks", json::Value(std::move(hooks)));
    out.settings.push_back("enabledPlugins", json::Object{});
    out.settings.push_back("disableClaudeAiConnectors", true);
    out.settings.push_back("syncClaudeAiSkills", false);
    out.settings.push_back("syncClaudeAiPlugins", false);
    // Switched off whatever the loadout's memory is. For Memory::Project, project_memory builds
    // the text from the project's files instead.
    out.settings.push_back("autoMemoryEnabled", false);
    out.applied.push_back("isolation");
  }
  // Set for a loadout of either isolation, since it depends on the handoff percentage alone.
  out.env.emplace_back("CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", autocompact_percent(handoff_percent));
  return out;
}

Result<void, std::string> merge_claude_settings(std::vector<std::string>& args, const AppliedLoadout& applied,
                                                const std::optional<fs::path>& folder) {
  // The settings are filled only for a lean loadout, so with isolation none the arguments stay as
  // they are.
  if (applied.settings.empty()) return {};
  auto merged = session_start::merge_settings_args(args, applied.settings, folder);
  if (!merged) return std::unexpected(merged.error());
  return {};
}

AppliedLoadout apply_gemini(const Loadout& l, const std::vector<CatalogEntry>& catalogue) {
  AppliedLoadout out;
  if (l.mcp) {
    std::vector<std::string> names;
    // Only names that Gemini has itself are passed. For a loadout with "rez" and "graphify" where
    // Gemini knows only "rez", the flag is followed by "rez" alone.
    for (const auto& e : catalogue)
      if (e.agent == "gemini" && e.kind == "mcp" && contains(*l.mcp, e.name)) names.push_back(e.name);
    if (!names.empty()) {
      out.args.push_back("--allowed-mcp-server-names");
      out.args.insert(out.args.end(), names.begin(), names.end());
      out.applied.push_back("mcp");
    } else {
      // Leaving the flag out does not mean no servers: Gemini then starts with its own, which is
      // why this is noted and "mcp" is not marked as applied.
      out.notes.push_back("mcp: none of the loadout's servers is one of Gemini's, and Gemini has no flag for none");
    }
  }
  std::vector<std::string> ext;
  // Walking the catalogue gives the names in catalogue order, not in the order of the loadout. A
  // plugin that is no Gemini extension is dropped, and it is noted only when none of them matches.
  for (const auto& e : catalogue)
    if (e.agent == "gemini" && e.kind == "plugin" && contains(l.plugins, e.name)) ext.push_back(e.name);
  if (!ext.empty()) {
    out.args.push_back("-e");
    out.args.insert(out.args.end(), ext.begin(), ext.end());
    out.applied.push_back("plugins");
  } else if (!l.plugins.empty()) {
    out.notes.push_back("plugins: none of them is a Gemini extension");
  }
  if (!l.skills.empty()) out.notes.push_back("skills: REZ does not hand Gemini CLI this");
  if (!l.agents.empty()) out.notes.push_back("agents: REZ does not hand Gemini CLI this");
  if (l.rez_toolsets) out.notes.push_back("rezToolsets: REZ does not hand Gemini CLI this");
  return out;
}

AppliedLoadout apply_codex(const Loadout& l, const std::vector<CatalogEntry>& catalogue) {
  AppliedLoadout out;
  // Codex takes each override as two arguments, the flag and then key=value, so both are pushed
  // together here.
  auto pair = [&](std::string v) {
    out.args.push_back("-c");
    out.args.push_back(std::move(v));
  };
  if (l.mcp) {
    // Codex is told what to switch off, not what to allow. A list of {"rez"} with "rez" and "docs"
    // in the catalogue gives mcp_servers.docs.enabled=false, and an empty list switches off each
    // one it has.
    for (const auto& e : catalogue)
      if (e.agent == "codex" && e.kind == "mcp" && !contains(*l.mcp, e.name))
        pair("mcp_servers." + toml_key(e.name) + ".enabled=false");
    out.applied.push_back("mcp");
  }
  if (l.rez_toolsets) {
    // The tool sets travel as an environment variable of the "rez" server, so the override is of
    // use only where Codex has that server configured.
    const bool has_rez = std::any_of(catalogue.begin(), catalogue.end(), [](const CatalogEntry& e) {
      return e.agent == "codex" && e.kind == "mcp" && e.name == "rez";
    });
    if (has_rez) {
      // Tool sets "core" and "knowledge" become REZ_TOOLSETS="core,knowledge". The quotes belong
      // to the value, which Codex reads as TOML.
      pair("mcp_servers.rez.env.REZ_TOOLSETS=\"" + text::join(*l.rez_toolsets, ",") + "\"");
      out.applied.push_back("rezToolsets");
    } else {
      out.notes.push_back("rezToolsets: this Codex has no 'rez' MCP server in its config.toml");
    }
  }
  // Plugins that are on matter even when the loadout lists none, because a loadout without plugins
  // means that those are switched off.
  const bool enabled_plugins = std::any_of(catalogue.begin(), catalogue.end(), [](const CatalogEntry& e) {
    return e.agent == "codex" && e.kind == "plugin" && e.enabled;
  });
  if (!l.plugins.empty() || enabled_plugins) {
    // Plugins that are already off are skipped, and a listed one that is off is not switched on.
    for (const auto& e : catalogue)
      if (e.agent == "codex" && e.kind == "plugin" && e.enabled && !contains(l.plugins, e.name))
        pair("plugins." + toml_key(e.name) + ".enabled=false");
    out.applied.push_back("plugins");
  }
  // A limit of zero bytes keeps Codex from reading project instruction files such as AGENTS.md.
  // Memory::Project adds no override, so Codex's own limit stays.
  if (l.memory == Memory::None) pair("project_doc_max_bytes=0");
  out.applied.push_back("memory");
  if (!l.skills.empty())
    out.notes.push_back("skills (" + std::to_string(l.skills.size()) + "): Codex has no per-session skill switch");
  if (!l.agents.empty()) out.notes.push_back("agents: Codex has no sub-agents to hand over");
  // An empty text also gets the note, as it asks for something other than the default tools.
  if (l.builtin_tools && text::trim(*l.builtin_tools) != "default")
    out.notes.push_back("builtinTools: Codex has no per-session tool list");
  if (l.isolation == Isolation::Lean)
    out.notes.push_back(
        "isolation: Codex has no setting-sources switch; its user config loads, less the MCP servers and plugins "
        "switched off");
  return out;
}

namespace {

unsigned handoff_percent_of(const config::Workspace& ws) {
  if (ws.ai.handoff && ws.ai.handoff->is_object())
    if (const auto* p = ws.ai.handoff->find("percent")) {
      std::uint64_t u = 0;
      // Capped before the cast, so a very large number cannot wrap to a small one: 4294967297
      // would otherwise become 1. A value that does not read as an unsigned number falls through
      // to 50.
      if (p->get_u64(u)) return static_cast<unsigned>(std::min<std::uint64_t>(u, 255));
    }
  return 50;
}

}  // namespace

KnownNames known_names_here(const fs::path& projects_root, const std::optional<fs::path>& folder) {
  KnownNames out;
  // Both the built-in slugs and the skills listed in the shared bank count. The set absorbs
  // repeats, and a bank that cannot be listed still leaves the slugs.
  for (auto slug : skills::bank_slugs()) out.skills.insert(std::string(slug));
  if (auto listed = skills::list(skills::Bank{skills::shared_bank(projects_root).root, false}))
    for (const auto& s : *listed) out.skills.insert(s.slug);
  for (const auto& d : materialize::load_mcp_servers(projects_root).servers) out.mcp.insert(d.id);
  // A role that serves as a sub-agent counts even when no program has it; a
  // roles folder that cannot be read counts as none.
  if (auto roles = agent_roles::list_roles(projects_root))
    for (const auto& r : *roles)
      if (r.subagent) out.agents.insert(r.id);
  out.catalogue = agent_catalogue::load(folder);
  return out;
}

Result<LaunchPlan, std::string> apply(const fs::path& projects_root, const LaunchRequest& req,
                                      std::vector<std::string>& args, const std::optional<fs::path>& start_folder) {
  // The workspace is read before the request is looked at, so one that cannot be loaded fails the
  // start even when no loadout is asked for.
  auto ws = config::load_workspace(config::store_for(projects_root));
  if (!ws) return std::unexpected(ws.error().message);
  LaunchPlan plan;
  const auto name = req.loadout ? std::string(text::trim(*req.loadout)) : std::string();
  // A missing or blank name is no error: the plan comes back without an id, and the caller's
  // arguments are untouched.
  if (name.empty()) return plan;
  std::string error;
  auto l = find(ws->ai.loadouts, name, error);
  if (!l) return std::unexpected(error);
  plan.id = name;
  // The plan keeps its own copy of the loadout, so it does not depend on the workspace, which is
  // gone when this function returns.
  plan.loadout = *l;
  // What the agent programs would load in the seat's folder.
  const std::vector<CatalogEntry> catalogue = agent_catalogue::load(start_folder);
  const std::string& agent = req.agent;
  if (agent == "claude") {
    // Only this branch needs a project, because only Claude's adapter writes files, under the
    // project's folder.
    if (!req.project_id) return std::unexpected(std::string("a loadout's files are written under the project: name a projectId"));
    auto dir = project::project_dir(projects_root, *req.project_id);
    if (!dir) return std::unexpected(dir.error().message);
    LoadoutContext cx;
    // A project bank that cannot be had stays unset, and from_bank then skips it in favour of the
    // shared one.
    if (auto bank = skills::project_bank(projects_root, *req.project_id)) cx.project_bank = bank->root;
    // Seeding runs before the bank is handed on, so the shipped skills can be found in it. Its
    // result is dropped: a skill that is still absent shows up among those left out.
    auto shared = skills::shared_bank(projects_root);
    (void)skills::seed(shared);
    cx.system_bank = shared.root;
    cx.catalogue = catalogue;
    plan.outcome = apply_claude(*dir, req.seat, *l, cx, hooks::hook_command(), handoff_percent_of(*ws));
    // The arguments go in before the merge, which works on the complete list in place.
    args.insert(args.end(), plan.outcome.args.begin(), plan.outcome.args.end());
    if (auto merged = merge_claude_settings(args, plan.outcome, start_folder); !merged) return std::unexpected(merged.error());
    // Returning here matters: the shared insert at the end of the function would add the same
    // arguments a second time.
    return plan;
  }
  if (agent == "codex") {
    plan.outcome = apply_codex(*l, catalogue);
  } else if (agent == "gemini") {
    plan.outcome = apply_gemini(*l, catalogue);
  } else if (agent == "agy" || agent == "antigravity") {
    // Nothing is added to the arguments for this agent; each field the loadout sets only leaves a
    // note.
    auto note = [&](const char* field) {
      plan.outcome.notes.push_back(std::string(field) +
                                   ": Antigravity has no per-session switch for it (agy mcp and agy plugin change the "
                                   "person's own config)");
    };
    if (!l->skills.empty()) note("skills");
    if (!l->agents.empty()) note("agents");
    if (l->mcp) note("mcp");
    if (!l->plugins.empty()) note("plugins");
    if (l->rez_toolsets) note("rezToolsets");
  } else {
    // An unknown agent is no error. The plan still carries the loadout and its id, with this note
    // and no arguments.
    plan.outcome.notes.push_back("Rez has no loadout adapter for a '" + agent + "' agent: it starts with its own configuration");
  }
  args.insert(args.end(), plan.outcome.args.begin(), plan.outcome.args.end());
  return plan;
}

json::Value outcome_json(const LaunchPlan& plan, const std::string& agent) {
  auto texts = [](const std::vector<std::string>& v) {
    json::Array a;
    for (const auto& s : v) a.push_back(json::Value(s));
    return json::Value(std::move(a));
  };
  // The reported keys differ from the member names: applied is written as "honoured", notes as
  // "unsupported" and left_out as "warnings".
  const auto& o = plan.outcome;
  json::Array env;
  // Each variable becomes a two-element array, so the list keeps the order in which the adapter
  // added them.
  for (const auto& [k, v] : o.env) env.push_back(json::Array{json::Value(k), json::Value(v)});
  json::Object out;
  // Without a loadout the id is written as null instead of being omitted, and pluginDir is treated
  // the same way, so both keys are present in each result.
  out.push_back("id", plan.id ? json::Value(*plan.id) : json::Value(nullptr));
  out.push_back("agent", agent);
  out.push_back("args", texts(o.args));
  out.push_back("settings", json::Value(o.settings));
  out.push_back("env", json::Value(std::move(env)));
  out.push_back("pluginDir", o.plugin_dir ? json::Value(*o.plugin_dir) : json::Value(nullptr));
  out.push_back("skills", texts(o.copied_skills));
  out.push_back("agents", texts(o.copied_agents));
  out.push_back("honoured", texts(o.applied));
  out.push_back("unsupported", texts(o.notes));
  out.push_back("warnings", texts(o.left_out));
  return json::Value(std::move(out));
}

}  // namespace rez::loadouts
