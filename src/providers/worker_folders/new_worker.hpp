#pragma once
// A new Worker folder in a project's code folder, from a built-in
// template, an existing Worker of some project, a folder on this machine
// or a shallow git clone: the name rule, the template-id grammar, where the
// folder may go, the clone, and the job that fills the folder. Blocking;
// the route runs the job on the blocking pool.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::cloudflare {

// 63 bytes at most, a-z first, then a-z, 0-9 and '-'; the sentence when not.
std::optional<std::string> check_worker_name(std::string_view name);

struct BuiltinId {
  std::string flavour;
};
struct ProjectTemplateId {
  std::string id;
};
struct FunctionId {
  std::string project;
  std::string path;
};
using WorkerTemplateId = std::variant<BuiltinId, ProjectTemplateId, FunctionId>;
Result<WorkerTemplateId> parse_template_id(std::string_view id);

// Where a new Worker's code comes from, read by its "kind" ("template",
// "folder" or "git") from anywhere in the object, or as an array led by the
// word; keys a kind does not have are skipped. The codec is
// `WorkerSourceCodec` (source_codec.hpp).
struct TemplateSource {
  static constexpr std::string_view json_tag = "template";
  std::string id;
  static const json::Record<TemplateSource>& json_record();
};
struct FolderSource {
  static constexpr std::string_view json_tag = "folder";
  std::string path;
  static const json::Record<FolderSource>& json_record();
};
struct GitSource {
  static constexpr std::string_view json_tag = "git";
  std::string url;
  std::optional<std::string> ref;  // none: the default branch
  static const json::Record<GitSource>& json_record();
};
using WorkerSource = std::variant<TemplateSource, FolderSource, GitSource>;
// {"kind": …} as the answer echoes the source.
json::Value source_json(const WorkerSource& s);
// The body's `source` (else its older `template`) as a source.
Result<WorkerSource> pick_source(const std::optional<WorkerSource>& source, const std::optional<std::string>& tmpl);

// The trimmed address must begin with https://, git@ or ssh://.
std::optional<std::string> check_git_url(std::string_view url);

struct WorkerTarget {
  std::filesystem::path folder;  // the canonical code folder joined with the dir text
  std::string dir;               // "." , the trimmed dir, or the default
};
// Where the Worker goes: "." the code folder itself; else the dir (default
// workers/<name>, or <name> for the settings folder), relative, with no
// ".", ".." or empty segment, and nothing there yet.
Result<WorkerTarget> worker_dir(const std::filesystem::path& code_folder, std::string_view project_id,
                                std::string_view name, const std::optional<std::string>& dir);
// For dir ".": the code folder holds no configuration yet and none of
// these files.
Status check_root_free(const std::filesystem::path& code_folder, const std::vector<std::string>& files);

// git clone --depth 1 [--branch <ref>] -- <url> <target>, argv only, file
// transport refused, no prompt, the address's credentials, 120 s at most.
Status git_clone(std::string_view url, const std::optional<std::string>& ref, const std::filesystem::path& target);

struct NewWorker {
  std::string dir;
  std::string main;
  std::vector<std::string> files;
};
// A failure of the job: its text, and the status the route answers (404
// when the text says "no such", else 400) unless a lookup gave its own.
struct JobFailure {
  std::uint16_t status = 400;
  std::string message;
};
// A failure from its text: 404 when it says "no such", else 400.
JobFailure text_failure(std::string text);
// The code folder of a project id, as the route's lookups give it.
using CodeFolderOf = std::function<Result<std::filesystem::path, JobFailure>(std::string_view project_id)>;
// Whether a folder source may be taken from this path (the caller's rule);
// the refusal's sentence when not (answered 403).
using FolderGate = std::function<std::optional<std::string>(const std::filesystem::path& canonical)>;

// `projects_root` is where the project templates' catalogue is read.
Result<NewWorker, JobFailure> new_worker_job(const std::filesystem::path& projects_root,
                                             const CodeFolderOf& code_folder_of, std::string_view project_id,
                                             std::string_view name, const WorkerSource& source,
                                             const std::optional<std::string>& dir, const FolderGate& gate);

}  // namespace rez::cloudflare
