/*
 * Turns the appearance and editing choices stored for a workspace into what each agent CLI
 * understands. One path serves launches: the levels are merged into one set of intents, which then
 * become arguments placed before or merged into the agent's own. The other serves settings files:
 * a plan reads the file and computes its whole new text without writing, the plan can be shown
 * with its changes and fingerprint, and applying it writes only if the file still holds the text
 * the plan was made from. Failures to read or parse a settings file end in a sentence, never in an
 * overwrite.
 */
#include "seats/materialize/agent_ui.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/filesys/replace.hpp"
#include "base/hash/hash.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "project/config/store.hpp"
#include "v2/project_records/ids.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "project/spaces/layer.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::agent_ui {

namespace {

const char* kNothingSettings =
    "no appearance, editor mode, copy on select, tips or notifications is set, so there is nothing to apply";
const char* kNoChord = "no new-line chord is set, so there is nothing to apply";

std::string_view chord_agent_ui(project::NewlineKey k) {
  switch (k) {
    case project::NewlineKey::ShiftEnter: return "shift+enter";
    case project::NewlineKey::AltEnter: return "alt+enter";
    case project::NewlineKey::CtrlJ: return "ctrl+j";
  }
  // Reached only by a value outside the enum; it gets the same chord as ShiftEnter.
  return "shift+enter";
}

// "dark" or "light" for the appearance; none for follow while the darkness
// is unknown, or when no appearance is set.
std::optional<std::string> scheme_agent_ui(const Intents& i, Darkness dark) {
  // An unset appearance and a follow with unknown darkness both give none, and callers then leave
  // the theme key out instead of writing a guess. Follow with darkness true gives "dark".
  if (!i.appearance) return std::nullopt;
  switch (*i.appearance) {
    case project::Appearance::Dark: return "dark";
    case project::Appearance::Light: return "light";
    case project::Appearance::Follow:
      if (!dark) return std::nullopt;
      return *dark ? "dark" : "light";
  }
  return std::nullopt;
}

// Member names in record order, each with whether it is set.
std::vector<std::pair<std::string_view, bool>> members_agent_ui(const Intents& i) {
  // These names become the keys of `sources` in effective(). A new member of Intents has to be
  // added both here and in first_set_agent_ui, or its value and its source disagree.
  return {{"appearance", i.appearance.has_value()}, {"editorMode", i.editor_mode.has_value()},
          {"copyOnSelect", i.copy_on_select.has_value()}, {"tips", i.tips.has_value()},
          {"notifications", i.notifications.has_value()}, {"newline", i.newline.has_value()}};
}

// Merges member by member, with `a` winning: if `a` sets only tips and `b` sets tips and newline,
// the result has the tips of `a` and the newline of `b`.
Intents first_set_agent_ui(const Intents& a, const Intents& b) {
  Intents out = a;
  if (!out.appearance) out.appearance = b.appearance;
  if (!out.editor_mode) out.editor_mode = b.editor_mode;
  if (!out.copy_on_select) out.copy_on_select = b.copy_on_select;
  if (!out.tips) out.tips = b.tips;
  if (!out.notifications) out.notifications = b.notifications;
  if (!out.newline) out.newline = b.newline;
  return out;
}

bool any_set_agent_ui(const Intents& i) { return !(i == Intents{}); }

// The file's text; none when there is no file; else the sentence.
Result<std::optional<std::string>, std::string> read_optional_agent_ui(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link does not pass for a missing
  // file: it goes on to the open below and fails there with a sentence.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<std::string>();
  // Checked before opening, since on Linux a directory can be opened as a stream and would fail
  // only at the read.
  if (fs::is_directory(path, ec))
    return std::unexpected(path.string() + ": " + std::strerror(EISDIR) + "; Rez will not change it");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path.string() + ": " + std::strerror(errno) + "; Rez will not change it");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::unexpected(path.string() + ": could not be read; Rez will not change it");
  return std::optional<std::string>(std::move(text));
}

// A missing, empty or blank file counts as an empty object, so a plan can fill it from nothing.
// Anything else must parse to an object; a list or a broken text is refused, because writing back
// would lose what the user had.
Result<json::Object, std::string> parse_object_agent_ui(const std::optional<std::string>& text, const std::string& name) {
  if (!text || text::trim(*text).empty()) return json::Object{};
  auto v = json::parse(*text);
  if (!v) return std::unexpected(name + " is not valid JSON (" + v.error().text() + "); Rez will not change it");
  if (!v->is_object()) return std::unexpected(name + " is not a JSON object; Rez will not change it");
  return std::move(v->as_object());
}

// The whole document is written anew, so the user's own spacing is not kept, only the keys and
// values.
std::string render_agent_ui(json::Object doc) { return json::write_pretty(json::Value(std::move(doc))) + "\n"; }

// Sets top-level keys and leaves the others alone. `p.found` must already hold the file's text, as
// the new text is built from it.
Result<Plan> plan_keys_agent_ui(Plan p, const std::vector<std::pair<std::string, json::Value>>& pairs) {
  auto doc = parse_object_agent_ui(p.found, p.path.string());
  if (!doc) return fail(doc.error());
  for (const auto& [key, value] : pairs) {
    const json::Value* had = doc->find(key);
    // The old value is copied before set() replaces it. A key that was absent is recorded as null,
    // so it shows as a change from null to the new value.
    p.changes.push_back(Change{key, had ? *had : json::Value(), value});
    doc->set(key, value);
  }
  p.new_text = render_agent_ui(std::move(*doc));
  return p;
}

json::Value change_json_agent_ui(const Change& c) {
  return json::Value(json::Object{{"key", c.key}, {"from", c.from}, {"to", c.to}});
}

}  // namespace

json::Value intents_json(const Intents& i) { return json::to_value(i); }

Intents intents_of(const std::optional<json::Value>& stored) {
  if (!stored) return {};
  // A stored value that does not convert counts as no intents, so one bad level cannot block the
  // levels below it.
  auto i = json::from_value<Intents>(*stored);
  return i ? *i : Intents{};
}

// Only "light" and "system" are told apart; no mode or an unknown word means dark. None stands for
// "system", where the darkness is not known here.
Darkness dark_for_mode(const std::optional<std::string>& mode) {
  if (!mode) return true;
  if (*mode == "light") return false;
  if (*mode == "system") return std::nullopt;
  return true;
}

// Collects the levels from the most specific to the most general (space, space type, project,
// global) and merges them in that order, noting for each member which level it came from. When the
// workspace cannot be loaded the result stays empty.
Resolved effective(const fs::path& root, std::optional<std::string_view> project_id) {
  Resolved out;
  auto w = config::load_workspace(config::store_for(root));
  if (!w) return out;
  out.dark = w->ui ? dark_for_mode(w->ui->mode) : Darkness(true);
  std::vector<std::pair<std::string, Intents>> levels;
  // Without a project, or with a settings key in place of a project id, only the global level
  // applies.
  if (project_id && !project_id->empty() && !project::is_settings_key(*project_id)) {
    if (auto meta = project::get_meta(root, *project_id)) {
      // The space levels need the list of all projects; if that cannot be read they are skipped,
      // and the project's own intents still count.
      if (auto metas = projects::list_meta(root)) {
        auto layers = spaces_resolve::agent_ui_layers(*w, *metas, *project_id);
        if (layers.space) levels.emplace_back("space", intents_of(layers.space));
        if (layers.space_type) levels.emplace_back("spaceType", intents_of(layers.space_type));
      }
      if (meta->agent_ui) levels.emplace_back("project", *meta->agent_ui);
    }
  }
  if (w->terminal.agent_ui) levels.emplace_back("global", intents_of(w->terminal.agent_ui));
  for (const auto& [level, intents] : levels) {
    // The first level to set a member keeps the credit, which matches first_set_agent_ui below.
    // With tips set in "space" and "global" and newline only in "global", the sources are tips
    // from "space" and newline from "global".
    for (const auto& [name, set] : members_agent_ui(intents))
      if (set && !out.sources.contains(std::string(name))) out.sources[std::string(name)] = level;
    out.effective = first_set_agent_ui(out.effective, intents);
  }
  return out;
}

std::pair<std::optional<Intents>, Darkness> launch_intents(const fs::path& root,
                                                           std::optional<std::string_view> project_id) {
  auto r = effective(root, project_id);
  // No intents at all is given as none, not as an empty set; the darkness is passed on either way.
  if (!any_set_agent_ui(r.effective)) return {std::nullopt, r.dark};
  return {r.effective, r.dark};
}

// Unset members add no key, so Claude Code's own setting stays in force for them. Copy on select
// and the new-line chord are not handled here: the chord goes through the keybindings file of
// plan_target.
json::Object claude_settings(const Intents& i, Darkness dark) {
  json::Object o;
  if (auto scheme = scheme_agent_ui(i, dark)) o.push_back("theme", *scheme);
  if (i.editor_mode) o.push_back("editorMode", *i.editor_mode == project::EditorMode::Vim ? "vim" : "normal");
  if (i.tips) o.push_back("spinnerTipsEnabled", *i.tips);
  if (i.notifications)
    o.push_back("preferredNotifChannel", *i.notifications == project::OnOff::On ? "auto" : "notifications_disabled");
  return o;
}

// Adds two arguments, "-c" and "key=value". The value goes in unquoted, so a caller with a string
// must pass it already quoted.
void push_config_override(std::vector<std::string>& args, std::string_view key, std::string value) {
  args.emplace_back("-c");
  std::string pair(key);
  pair += '=';
  pair += std::move(value);
  args.push_back(std::move(pair));
}

// Vim mode with tips off gives `-c tui.vim_mode_default=true -c tui.show_tooltips=false`.
std::vector<std::string> codex_args(const Intents& i) {
  std::vector<std::string> out;
  const auto pair = [&](std::string_view key, bool on) { push_config_override(out, key, on ? "true" : "false"); };
  if (i.editor_mode) pair("tui.vim_mode_default", *i.editor_mode == project::EditorMode::Vim);
  if (i.tips) pair("tui.show_tooltips", *i.tips);
  if (i.notifications) pair("tui.notifications", *i.notifications == project::OnOff::On);
  return out;
}

// Reads the `settings` object of each agent, keyed by agent id. A missing, unreadable or malformed
// file gives an empty map, and an entry of the wrong shape is passed over, so a launch never fails
// because of it.
std::map<std::string, json::Object> agent_settings_overrides() {
  std::map<std::string, json::Object> out;
  auto text = read_optional_agent_ui(agent_cli::terminal_agents_path());
  if (!text || !*text) return out;
  auto v = json::parse(**text);
  if (!v || !v->is_object()) return out;
  for (const auto& [id, def] : v->as_object())
    if (def.is_object())
      if (const json::Value* s = def.find("settings"); s && s->is_object()) out[id] = s->as_object();
  return out;
}

// Changes the arguments of "codex" and "claude" only; any other agent id leaves them untouched.
// `settings` are explicit overrides and may be null.
void apply_to_launch(std::string_view agent_id, std::vector<std::string>& args, const std::optional<Intents>& intents,
                     Darkness dark, const json::Object* settings) {
  if (agent_id == "codex") {
    std::vector<std::string> front = intents ? codex_args(*intents) : std::vector<std::string>{};
    if (settings)
      for (const auto& [name, value] : *settings) {
        std::string text;
        // Strings are written as JSON and so keep their quotes, which Codex needs to read the
        // value as a TOML string. Null, lists and objects have no such form here and are skipped.
        if (value.is_bool()) text = value.as_bool() ? "true" : "false";
        else if (value.is_number() || value.is_string()) text = json::write(value);
        else continue;
        push_config_override(front, name, std::move(text));
      }
    // The new pairs go before the caller's arguments, intents first and explicit settings after
    // them.
    args.insert(args.begin(), front.begin(), front.end());
    return;
  }
  if (agent_id != "claude") return;
  json::Object s = intents ? claude_settings(*intents, dark) : json::Object{};
  // set() replaces, so an explicit setting wins over the intent for the same key.
  if (settings)
    for (const auto& [name, value] : *settings) s.set(name, value);
  if (s.empty()) return;
  // Looks for a `--settings` already there that can be merged into, so that the launch does not
  // carry two. The bound `i + 1` guarantees that a value follows the flag.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--settings") continue;
    auto v = json::parse(args[i + 1]);
    if (!v || !v->is_object()) continue;
    const json::Object& own = v->as_object();
    // Only an empty object or one holding just "tui" is merged into. A file path, which does not
    // parse as an object, or an object with other keys stays as it is, and the search goes on.
    if (!(own.empty() || (own.size() == 1 && own.contains("tui")))) continue;
    json::Object merged = own;
    for (const auto& [name, value] : s) merged.set(name, value);
    args[i + 1] = json::write(json::Value(std::move(merged)));
    return;
  }
  args.insert(args.begin(), {"--settings", json::write(json::Value(std::move(s)))});
}

// Compares against target_name, so the names are spelled in one place only.
std::optional<Target> parse_target(std::string_view name) {
  for (Target t : kTargets)
    if (target_name(t) == name) return t;
  return std::nullopt;
}

std::string_view target_name(Target t) {
  switch (t) {
    case Target::ClaudeKeybindings: return "claude-keybindings";
    case Target::AntigravitySettings: return "antigravity-settings";
    case Target::AntigravityKeybindings: return "antigravity-keybindings";
  }
  return "";
}

fs::path target_path(Target t, const fs::path& home) {
  switch (t) {
    case Target::ClaudeKeybindings: return home / ".claude" / "keybindings.json";
    case Target::AntigravitySettings: return home / ".gemini" / "antigravity-cli" / "settings.json";
    case Target::AntigravityKeybindings: return home / ".gemini" / "antigravity-cli" / "keybindings.json";
  }
  return home;
}

// Computes the change to one target without writing. `found` keeps the exact text read, which
// apply_with_backup later compares with the file, and `new_text` is the complete file to write.
Result<Plan> plan_target(Target t, const Intents& i, Darkness dark, const fs::path& home) {
  Plan p{t, target_path(t, home), std::nullopt, {}, {}};
  std::error_code ec;
  if (fs::exists(p.path, ec))
    if (auto real = fs::canonical(p.path, ec); !ec) p.path = real;
  auto found = read_optional_agent_ui(p.path);
  if (!found) return std::unexpected(to_error(found.error()));
  p.found = std::move(*found);
  if (t == Target::AntigravitySettings) {
    std::vector<std::pair<std::string, json::Value>> pairs;
    if (auto scheme = scheme_agent_ui(i, dark)) pairs.emplace_back("colorScheme", *scheme);
    if (i.editor_mode) pairs.emplace_back("editorMode", *i.editor_mode == project::EditorMode::Vim ? "vim" : "default");
    if (i.copy_on_select) pairs.emplace_back("copyOnSelect", *i.copy_on_select);
    if (i.tips) pairs.emplace_back("showTips", *i.tips);
    if (i.notifications) pairs.emplace_back("notifications", *i.notifications == project::OnOff::On);
    // With nothing set there is no plan, so a file is not rewritten merely to reformat it.
    if (pairs.empty()) return std::unexpected(to_error(kNothingSettings));
    return plan_keys_agent_ui(std::move(p), pairs);
  }
  if (!i.newline) return std::unexpected(to_error(kNoChord));
  const std::string chord(chord_agent_ui(*i.newline));
  if (t == Target::AntigravityKeybindings)
    return plan_keys_agent_ui(std::move(p), {{"prompt.insert_newline", json::Value(json::Array{json::Value(chord)})}});

  const std::string name = p.path.string();
  auto doc = parse_object_agent_ui(p.found, name);
  if (!doc) return std::unexpected(to_error(doc.error()));
  json::Array list;
  if (const json::Value* b = doc->find("bindings")) {
    if (!b->is_array()) return std::unexpected(to_error(name + ": `bindings` is not a list; Rez will not change it"));
    list = b->as_array();
    // The list was copied out and is put back at the end of the object once edited, so "bindings"
    // becomes the last key.
    doc->erase("bindings");
  }
  json::Value from;
  json::Value* chat = nullptr;
  // Takes the first block whose context is "Chat"; other blocks, and entries that are not objects,
  // stay in the list unchanged. `chat` points into `list`, so the list must not grow while it is
  // in use.
  for (json::Value& e : list)
    if (e.is_object())
      if (const json::Value* c = e.find("context"); c && c->is_string() && c->as_string() == "Chat") {
        chat = &e;
        break;
      }
  if (chat) {
    json::Value* b = chat->as_object().find("bindings");
    // The old binding is noted before it is replaced; a chord that had none leaves `from` null. A
    // Chat block without `bindings` gets an empty object to hold the chord, and its other chords
    // are kept.
    if (b && b->is_object())
      if (const json::Value* had = b->find(chord)) from = *had;
    if (!b) b = &chat->as_object().set("bindings", json::Value(json::Object{}));
    if (!b->is_object())
      return std::unexpected(to_error(name + ": the Chat block's `bindings` is not an object; Rez will not change it"));
    b->as_object().set(chord, "chat:newline");
  } else {
    list.push_back(json::Value(json::Object{{"context", "Chat"},
                                            {"bindings", json::Value(json::Object{{chord, "chat:newline"}})}}));
  }
  doc->push_back("bindings", json::Value(std::move(list)));
  p.changes.push_back(Change{"Chat \u00b7 " + chord, std::move(from), json::Value("chat:newline")});
  p.new_text = render_agent_ui(std::move(*doc));
  return p;
}

// Compares values, not text: a plan can be a no-op although its new text differs from the file in
// spacing.
bool is_noop(const Plan& p) {
  for (const auto& c : p.changes)
    if (c.from != c.to) return false;
  return true;
}

// Covers the resolved path and the new text, so it changes when the plan would write something
// else or elsewhere. The old text is not part of it; apply_with_backup checks that separately.
std::string fingerprint(const Plan& p) {
  hash::Hasher h;
  h.write_str(p.path.string());
  h.write_str(p.new_text);
  char buf[17];
  return std::string(hash::to_hex16(h.finish(), buf));
}

json::Value describe(const Intents& i, Darkness dark, const fs::path& home) {
  json::Object settings = claude_settings(i, dark);
  // Written before `settings` is moved into the result below, so the argument shown carries the
  // same keys.
  const std::string compact = json::write(json::Value(settings));
  json::Array codex;
  for (auto& a : codex_args(i)) codex.emplace_back(std::move(a));
  json::Array files;
  for (Target t : kTargets) {
    auto p = plan_target(t, i, dark, home);
    json::Object f;
    f.push_back("target", target_name(t));
    // A target that cannot be planned gets its error in its own entry, with the unresolved path,
    // and the other targets are still described.
    if (!p) {
      f.push_back("path", target_path(t, home).string());
      f.push_back("error", p.error().message);
    } else {
      f.push_back("path", p->path.string());
      f.push_back("exists", p->found.has_value());
      json::Array changes;
      for (const auto& c : p->changes) changes.push_back(change_json_agent_ui(c));
      f.push_back("changes", json::Value(std::move(changes)));
      f.push_back("noop", is_noop(*p));
      f.push_back("fingerprint", fingerprint(*p));
    }
    files.push_back(json::Value(std::move(f)));
  }
  return json::Value(json::Object{
      {"claude", json::Value(json::Object{{"settings", json::Value(std::move(settings))},
                                          {"arguments", json::Value(json::Array{json::Value("--settings"), json::Value(compact)})},
                                          {"copyOnSelect", "the terminal does this; Claude Code reads it only from ~/.claude.json"}})},
      {"codex", json::Value(json::Object{
                    {"arguments", json::Value(std::move(codex))},
                    {"notDelivered",
                     json::Value(json::Array{
                         json::Value("appearance (tui.theme is a syntax-highlighting theme name, with no light or dark "
                                     "value in the reference)"),
                         json::Value("newline (the reference names no keymap action for it)"),
                         json::Value("copyOnSelect")})}})},
      {"files", json::Value(std::move(files))}});
}

// Gives the path of the backup, or none when there was no file to back up. The order matters:
// check, back up, stage beside the target, then move into place, so a failure before the move
// leaves the old file standing.
Result<std::optional<fs::path>> apply_with_backup(const Plan& p, std::int64_t seconds) {
  auto now = read_optional_agent_ui(p.path);
  if (!now) return std::unexpected(to_error(now.error()));
  // A missing file and an empty one differ here, so a file created or deleted since the plan also
  // stops the write.
  if (*now != p.found) return std::unexpected(to_error(p.path.string() + " changed since the preview; look at the change again"));
  if (auto v = json::parse(p.new_text); !v) return std::unexpected(to_error("the new text is not valid JSON (" + v.error().text() + ")"));
  const fs::path folder = p.path.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(to_error(folder.string() + ": " + ec.message()));
  std::optional<fs::path> backup;
  if (p.found) {
    const std::string file = p.path.filename().empty() ? std::string("file") : p.path.filename().string();
    const std::string base = file + ".rez-backup-" + std::to_string(seconds < 0 ? 0 : seconds);
    fs::path candidate = folder / base;
    // An earlier backup is never overwritten: with `seconds` 100, settings.json is copied to
    // settings.json.rez-backup-100, then to settings.json.rez-backup-100-2, and so on. A dangling
    // link also counts as a taken name.
    for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) candidate = folder / (base + "-" + std::to_string(n));
    std::ofstream out(candidate, std::ios::binary | std::ios::trunc);
    out << *p.found;
    out.close();
    // Checked after close(), because buffered text may reach the disk only then and fail there.
    if (!out) return std::unexpected(to_error(candidate.string() + ": " + std::strerror(errno)));
    backup = candidate;
  }
  fs::path tmp = p.path;
  // Replaces the extension, so settings.json is staged as settings.rez-tmp in the same folder. A
  // leftover of that name from an earlier run is removed first.
  tmp.replace_extension("rez-tmp");
  fs::remove(tmp, ec);
  if (auto staged = filesys::stage(tmp, p.new_text); !staged)
    return std::unexpected(to_error(tmp.string() + ": " + filesys::os_error(staged.error().error)));
  if (auto moved = filesys::commit(tmp, p.path); !moved) {
    fs::remove(tmp, ec);
    return std::unexpected(to_error(p.path.string() + ": " + filesys::os_error(moved.error().error)));
  }
  return backup;
}

}  // namespace rez::agent_ui
