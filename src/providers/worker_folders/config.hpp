#pragma once
// What makes a folder a Worker: the two built-in templates and writing
// them, the entry file, the name inside an existing wrangler configuration,
// a configuration written for a folder that has none, an existing folder
// turned into a Worker, the Worker's own record (.rez/function.json), the
// probe of a folder offered as a source, copying an existing Worker and
// the guarded removal of a Worker folder. Blocking file work; failures are
// texts for the routes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "providers/cloudflare_workers/folders.hpp"

namespace rez::cloudflare {

struct TemplateFile {
  std::string_view path;
  std::string_view content;  // with __name__ and __date__
};
using TemplateFiles = std::vector<TemplateFile>;

// "fetch" or "hono": six files in their order; else "unknown template
// '<flavour>' — expected 'fetch' or 'hono'".
Result<TemplateFiles> builtin_template(std::string_view flavour);
// The placeholders of one template text filled.
std::string fill_template(std::string_view content, std::string_view name, std::string_view date);
// Today's UTC date, YYYY-MM-DD.
std::string today_utc();
// Writes the flavour's files below `target` (folders made as needed) and
// gives their paths in template order; the first system text ends it.
Result<std::vector<std::string>> write_builtin_template(const std::filesystem::path& target, std::string_view flavour,
                                                        std::string_view name);

// One configuration file's summary (TOML when its extension is .toml);
// none when it cannot be read or parsed.
std::optional<WranglerSummary> read_wrangler_config(const std::filesystem::path& file);
// The entry-file candidates in the order they are looked for.
const std::vector<std::string>& entry_candidates();
std::optional<std::string> find_entry_point(const std::filesystem::path& folder);
// The configuration's text with the Worker's name in it (the rewrite rules
// of TOML and of JSON with comments), and that rewrite done on a file.
std::string renamed_config_text(std::string_view text, bool toml, std::string_view name);
Status set_config_name(const std::filesystem::path& file, std::string_view name);
// The wrangler.jsonc written for a folder without a configuration.
std::string generated_config(std::string_view name, std::string_view main, std::string_view date);
// Renames the folder's configuration or writes one for its entry file;
// gives `main`.
Result<std::string> ensure_wrangler_config(const std::filesystem::path& folder, std::string_view name);

struct Converted {
  std::string main;
  std::vector<std::string> files;  // created or changed, in order
};
// An existing folder made a Worker: its entry file (or the flavour's
// index), a configuration, package.json and tsconfig.json when missing,
// and the three ignore lines.
Result<Converted> convert_folder(const std::filesystem::path& folder, std::string_view name, std::string_view flavour);

// Writes the record (pretty, replaced whole); an empty object removes the
// file and an emptied .rez folder.
Status write_worker_record(const std::filesystem::path& folder, const json::Value& record);

struct FolderProbe {
  bool exists = false;
  bool is_dir = false;
  bool has_wrangler = false;
  std::optional<std::string> name;
  std::optional<std::string> main;
  bool within_limit = true;
};
FolderProbe probe_folder(const std::filesystem::path& path);
// {exists, isDir, hasWrangler, detectedName, detectedMain, sizeOk}
json::Value probe_json(const FolderProbe& p);

// A copy of an existing Worker folder as a new one named `name`: its
// configuration required, nesting refused, the tree copied without the
// skipped folders and links, the copy renamed, its record's template mark
// dropped. Every failure after the destination was made removes it. Gives
// `main`.
Result<std::string> copy_worker(const std::filesystem::path& source, const std::filesystem::path& destination,
                                std::string_view name);

// Removes the Worker folder `dir` (relative to the code folder, or absolute
// inside it) and gives its configured name (empty when it names none).
// Never the code folder itself, never outside it, never through a link.
Result<std::string> remove_worker_folder(const std::filesystem::path& code_folder, std::string_view dir);

}  // namespace rez::cloudflare
