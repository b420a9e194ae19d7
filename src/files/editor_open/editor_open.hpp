#pragma once
// Opening files in the person's code editor: the setting kept in
// editor.json, the built-in catalogue (Zed, VS Code, Cursor) and where each
// is looked for, the choice for one request, the path to open (canonical,
// so it never reads as an option), the command line and the launcher that
// starts the editor with an argument list, never a shell, and reports an
// editor that fails at once.
//
// Editors are looked for in REZ_EDITOR_PATH's folders first (":" between
// them), then the PATH the service gives the programs it starts; and under
// the home folder.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::editor_open {

struct EditorSearchEnv {
  std::string path;
  std::filesystem::path home;
};

EditorSearchEnv search_env();

// ---- records

struct Custom {
  std::string command;
  std::vector<std::string> args;  // written always, also when empty
  static const json::Record<Custom>& json_record();
};

struct Setting {
  std::string editor = "auto";
  std::optional<Custom> custom;
  static const json::Record<Setting>& json_record();
};

struct SshTarget {
  std::string host;
  std::optional<std::string> user;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> col;
  static const json::Record<SshTarget>& json_record();
};

struct OpenBody {
  std::optional<std::string> projectId;
  std::optional<std::string> worktree;
  std::optional<std::string> path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> col;
  bool absolute = false;
  std::optional<std::string> editor;
  std::optional<SshTarget> ssh;
  std::optional<bool> check;
  static const json::Record<OpenBody>& json_record();
};

// ---- the catalogue

struct EditorDef {
  std::string_view id;
  std::string_view label;
  std::vector<std::string_view> names;       // looked up on the search path
  std::vector<std::string_view> home_paths;  // under the home folder
  std::vector<std::string_view> full_paths;
};
std::span<const EditorDef> catalogue();

struct DetectedEditor {
  std::string id;
  std::string label;
  bool found = false;
  std::optional<std::filesystem::path> program;
};

// The editor error record: a machine word and a sentence.
struct EditorError {
  std::string code;
  std::string message;
};
EditorError error(std::string_view code, std::string message);
// 400 and the JSON text {"error": message, "code": code}.
std::pair<std::uint16_t, std::string> error_response(const EditorError& e);

// The no-editor sentence.
extern const std::string_view kNoEditor;

bool is_program_file(const std::filesystem::path& p);
std::optional<std::filesystem::path> find_on_search_path(const EditorSearchEnv& env, std::string_view name);
DetectedEditor find_editor(const EditorDef& def, const EditorSearchEnv& env);
std::vector<DetectedEditor> detected_rows(const EditorSearchEnv& env);

struct EditorChoice {
  std::string id;
  std::string label;
  std::filesystem::path program;
  std::optional<std::vector<std::string>> templates;  // custom only
};
Result<EditorChoice, EditorError> choose_editor(const EditorSearchEnv& env, const Setting& s,
                                                const std::optional<std::string>& override_id);

// ---- the setting

std::optional<std::string> validate_setting(const Setting& s);
std::filesystem::path setting_path();
Setting load_setting();
Status save_setting(const Setting& s);
json::Value settings_view(const EditorSearchEnv& env);

// ---- the path and the command

Result<std::filesystem::path> resolve_target(const std::optional<std::filesystem::path>& project_folder,
                                             std::string_view path, bool absolute);
std::string with_position(std::string_view path, std::optional<std::uint32_t> line, std::optional<std::uint32_t> col);
std::string fill_placeholders(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& values);

// What asking ssh whether a machine takes this computer's key found.
struct SshProbe {
  enum class Outcome : std::uint8_t { Reachable, NoSsh, KeyRefused, NoAnswer, UnknownHost, HostKey, Failed };
  Outcome outcome = Outcome::Reachable;
  std::string detail;
};
// The outcome of an ssh that ended non-zero, from its error output.
SshProbe classify_ssh_error(std::string_view error_output);

// Starts an editor: none when it was started (or still runs after 1.2 s),
// else the sentence. Probes a machine over ssh (at most 15 s).
class EditorLauncher {
 public:
  virtual ~EditorLauncher() = default;
  virtual std::optional<std::string> launch(const std::filesystem::path& program, const std::vector<std::string>& args,
                                            bool own_console) = 0;
  virtual SshProbe probe_ssh(const std::string& target, std::optional<std::uint16_t> port) = 0;
};
// The launcher in use: the replacement in the slot, else the system one.
std::shared_ptr<EditorLauncher> launcher();
void set_launcher(std::shared_ptr<EditorLauncher> replacement);

Result<json::Value, EditorError> open_local(EditorLauncher& l, const EditorSearchEnv& env, const Setting& s,
                                            const std::optional<std::string>& override_id,
                                            const std::filesystem::path& target, std::optional<std::uint32_t> line,
                                            std::optional<std::uint32_t> col);

// The ssh:// link Zed opens for a target, or the refusal of its host, user
// or path.
Result<std::string, EditorError> ssh_link(const SshTarget& t);
// A folder or file of another machine in Zed's remote editing.
Result<json::Value, EditorError> open_remote(EditorLauncher& l, const EditorSearchEnv& env, const SshTarget& t,
                                             bool check);

// ---- where a project's code is

// The folder that holds a project's code (or the folder of one of its
// repository's worktrees), which the repository side knows: filled by
// app/control_plane. The failure text names what is missing.
using ProjectFolder = Result<std::filesystem::path> (*)(const state::ControlPlaneState& st, std::string_view project_id,
                                                        std::string_view worktree);
void set_project_folder(ProjectFolder finder);
Result<std::filesystem::path> project_folder(const state::ControlPlaneState& st, std::string_view project_id,
                                             std::string_view worktree);

}  // namespace rez::editor_open
