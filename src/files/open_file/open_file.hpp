#pragma once
// Opening a file or folder for the person the way a click in the window
// would: in a tab of REZ's own when REZ has a viewer for it, with the
// system's default application (xdg-open), or shown in the file manager
// (the FileManager1 ShowItems call over the session bus, else xdg-open of
// the folder). `decide` resolves and checks the path, classifies the file,
// finds the project that holds it and chooses how; the route carries the
// plan out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::open_file {

struct OpenBody {
  std::string path;
  std::optional<std::string> projectId;
  std::optional<std::string> worktree;
  std::optional<std::string> cwd;
  std::optional<std::uint32_t> line;
  std::optional<bool> focus;
  std::optional<std::string> target;
  static const json::Record<OpenBody>& json_record();
};

enum class OpenTarget : std::uint8_t { Auto, Rez, System, Reveal };
enum class FileKind : std::uint8_t { Image, Pdf, Docx, Xlsx, Text, Binary, Folder };
enum class OpenHow : std::uint8_t { Tab, System, Reveal };
std::string_view kind_name(FileKind k);
std::string_view how_name(OpenHow h);

struct FileFacts {
  std::uint64_t size = 0;
  FileKind kind = FileKind::Text;
  bool in_project = false;
  bool listed = false;
};

struct OpenPlan {
  std::filesystem::path path;
  std::optional<std::string> project_id;
  std::optional<std::string> worktree;
  std::optional<std::string> rel_path;
  OpenHow how = OpenHow::Tab;
  std::optional<std::string> reason;
  bool outside = true;
  FileKind kind = FileKind::Text;
};

struct OpenError {
  std::uint16_t status = 400;
  std::string message;
};

// What `decide` reads of the world beside the request: filled from the
// service by the route, from folders of its own by a test.
struct Surroundings {
  std::filesystem::path home;
  // The folder a project's files are relative to (for `worktree`, that
  // worktree's); the failure's text, and none at all for an unknown project.
  std::function<Result<std::optional<std::filesystem::path>>(std::string_view id, std::string_view worktree)>
      project_folder;
  // Every project's id with its folder, for a path named in no project.
  std::function<Result<std::vector<std::pair<std::string, std::filesystem::path>>>()> projects;
  // Whether REZ lists the file as text it shows (a known name or extension).
  std::function<bool(const std::filesystem::path&)> listed;
  // A project's linked git worktrees in git's order, the repository's own
  // folder left out; none when it has no repository or git cannot list them.
  std::function<std::vector<std::filesystem::path>(std::string_view id)> worktrees;
};

// The linked worktree of a project that holds a path: its canonical folder
// as text, the path relative to it and the folder's depth. The deepest wins,
// the later in git's order on equal depths; folders that cannot be
// canonicalised are passed over.
struct WorktreeMatch {
  std::string worktree;
  std::string rel_path;
  std::size_t depth = 0;
};
std::optional<WorktreeMatch> worktree_match(const std::vector<std::filesystem::path>& worktrees,
                                            const std::filesystem::path& p);

Result<OpenPlan, OpenError> decide(const Surroundings& s, const OpenBody& body);

FileKind kind_by_extension(const std::filesystem::path& p);
bool has_nul_byte(const std::filesystem::path& p);
std::optional<std::string> relative_inside(const std::filesystem::path& root, const std::filesystem::path& p);
std::optional<std::string> no_tab_reason(const FileFacts& f);
Result<std::pair<OpenHow, std::optional<std::string>>, OpenError> choose_how(OpenTarget t, const FileFacts& f);
std::optional<std::string> program_refusal(const std::filesystem::path& p, bool folder);
std::string megabytes_text(std::uint64_t bytes, bool round_up);
std::filesystem::path display_path(const std::filesystem::path& p);

// The opener of files outside the window: none when it worked, else the
// sentence.
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  virtual std::optional<std::string> open(const std::filesystem::path& p) = 0;
  virtual std::optional<std::string> reveal(const std::filesystem::path& p) = 0;
};
std::shared_ptr<FileOpener> opener();
void set_opener(std::shared_ptr<FileOpener> replacement);

// The terminals' list of the text files REZ shows, which sits above this
// floor: filled by app/control_plane. Unset, nothing is listed.
using ListedText = bool (*)(const std::filesystem::path& p);
void set_listed_text(ListedText listed);
bool listed_text(const std::filesystem::path& p);
// A project's linked worktrees, which the repository side (on this floor,
// above these files) lists: filled by app/control_plane. Unset, none.
using LinkedWorktrees = std::vector<std::filesystem::path> (*)(const std::filesystem::path& root, std::string_view id);
void set_linked_worktrees(LinkedWorktrees finder);
std::vector<std::filesystem::path> linked_worktrees(const std::filesystem::path& root, std::string_view id);

// The answer of POST /api/open around a carried-out plan.
json::Object answer_of(const OpenPlan& plan, std::optional<bool> delivered, const std::optional<std::string>& request_id);
// The "center-tab://open" payload of a tab plan.
json::Value tab_envelope(const OpenPlan& plan, const OpenBody& body, const std::string& request_id);

}  // namespace rez::open_file
