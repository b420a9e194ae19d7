/*
 * Turns folders into Workers and keeps their configuration: it renames or writes the wrangler
 * file, fills templates, stores the Worker's record, and copies, probes or removes whole folders.
 * Small text functions work out the new content without touching the disk; the public functions
 * read a file, pass its text through them and write the result back by way of write_text. Nothing
 * is remembered between calls, so each one looks at the folder afresh. Steps that can refuse come
 * before the first write where possible, and copying discards its destination when a later step
 * fails.
 */
#include "providers/worker_folders/config.hpp"

#include <system_error>

#include "base/filesys/regular_file.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "providers/worker_folders/tree.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::cloudflare {

namespace fs = std::filesystem;

namespace {

// 2 shifted left by 20 bits is 2,097,152 bytes (2 MiB), the limit handed to each read made here.
constexpr std::size_t kMostConfigBytes = std::size_t{2} << 20;

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again and the loop ends. `from` must not be empty: an empty needle is found at every
// position and the loop would never finish.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

Status write_text(const fs::path& file, std::string_view text) {
  std::error_code ec;
  // Folders that already exist are no error here. A bare file name has no parent, and the step is
  // skipped for it.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(ec.message());
  return paths::write_atomic(file, text);
}

std::optional<std::string> read_text(const fs::path& file) {
  return filesys::read_regular(file, kMostConfigBytes, false).bytes;
}

// Whether a line of the text, trimmed, is exactly `want`.
bool has_line(std::string_view text, std::string_view want) {
  std::size_t from = 0;
  // The bound is <= and not <, so that empty text, or the empty piece behind a final newline, is
  // still looked at once as a line.
  while (from <= text.size()) {
    const auto nl = text.find('\n', from);
    // Only the line is trimmed: "  node_modules  " matches "node_modules", but "node_modules/"
    // does not.
    if (text::trim(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from)) == want)
      return true;
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return false;
}

// The comparison heeds case; any other extension is handled as JSON with comments.
bool is_toml(const fs::path& file) { return file.extension() == ".toml"; }

// Rebuilds the text line by line. Carriage returns are dropped and each line gets a "\n", so a
// CRLF file comes out with plain newlines and a missing final newline is added.
std::string renamed_toml(std::string_view text, std::string_view name) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto nl = text.find('\n', from);
    std::string line(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  const std::string replacement = "name = \"" + std::string(name) + "\"";
  bool top = true, replaced = false;
  for (auto& line : lines) {
    const std::string_view trimmed = text::trim(line);
    // From the first table header on, keys belong to that table. A `name` below [vars] is
    // therefore a variable's name and stays as it is.
    if (trimmed.starts_with('[')) top = false;
    if (top && !replaced && toml_string_value(trimmed, "name")) {
      line = replacement;
      replaced = true;
    }
  }
  // The new line goes to the front, not the end: appended after a table header, it would become a
  // key of that table.
  if (!replaced) lines.insert(lines.begin(), replacement);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Works on the text and does not parse and rewrite it, so comments, spacing and key order of a
// hand-written configuration survive.
std::string renamed_json(std::string_view text, std::string_view name) {
  const std::string n(name);
  const auto key = text.find("\"name\"");
  if (key != std::string_view::npos) {
    // 6 is the length of "name" with its two quotes, so the search for the colon starts right
    // behind the key.
    const auto colon = text.find(':', key + 6);
    if (colon != std::string_view::npos) {
      std::size_t v = colon + 1;
      while (v < text.size() && (text[v] == ' ' || text[v] == '\t' || text[v] == '\n' || text[v] == '\r')) ++v;
      // Only a string value is replaced in place. With null or a number there, control falls
      // through to the insertion below.
      if (v < text.size() && text[v] == '"') {
        const auto end = text.find('"', v + 1);
        // Keeps everything up to and including the opening quote, then puts the new name, then
        // goes on from the closing quote: `"name":  "old",` becomes `"name":  "api",` with both
        // spaces kept.
        if (end != std::string_view::npos)
          return std::string(text.substr(0, v + 1)) + n + std::string(text.substr(end));
      }
    }
  }
  // Without any brace there is no object to add to, so a new one is made; empty text ends up here.
  const auto brace = text.find('{');
  if (brace == std::string_view::npos) return "{\n  \"name\": \"" + n + "\"\n}\n";
  return std::string(text.substr(0, brace + 1)) + "\n  \"name\": \"" + n + "\"," + std::string(text.substr(brace + 1));
}

}  // namespace

std::string fill_template(std::string_view content, std::string_view name, std::string_view date) {
  return replace_all(replace_all(std::string(content), "__name__", name), "__date__", date);
}

std::string today_utc() {
  const std::string now = time::now_rfc3339();
  // The time reads date, 'T', clock time; cutting before the 'T' leaves the date alone.
  return now.substr(0, now.find('T'));
}

Result<std::vector<std::string>> write_builtin_template(const fs::path& target, std::string_view flavour,
                                                        std::string_view name) {
  auto files = builtin_template(flavour);
  if (!files) return std::unexpected(std::move(files.error()));
  // Taken once before the loop, so that all files carry the same date even when midnight passes
  // while they are written.
  const std::string date = today_utc();
  std::vector<std::string> written;
  for (const auto& f : *files) {
    // The first failure ends the loop, and files written before it stay on disk; clearing up is
    // left to the caller.
    if (auto w = write_text(target / f.path, fill_template(f.content, name, date)); !w)
      return std::unexpected(std::move(w.error()));
    written.emplace_back(f.path);
  }
  return written;
}

std::optional<WranglerSummary> read_wrangler_config(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  return summarize_wrangler_config(*text, is_toml(file));
}

// The order is the precedence: with both index.js and worker.ts present, index.js is the entry.
// ensure_wrangler_config also lists these names in its error text, so a new candidate shows up
// there by itself.
const std::vector<std::string>& entry_candidates() {
  static const std::vector<std::string> names{"src/index.ts", "src/index.js", "index.ts",
                                              "index.js",     "src/worker.ts", "worker.ts"};
  return names;
}

std::optional<std::string> find_entry_point(const fs::path& folder) { return first_existing_config(folder, entry_candidates()); }

std::string renamed_config_text(std::string_view text, bool toml, std::string_view name) {
  return toml ? renamed_toml(text, name) : renamed_json(text, name);
}

// The extension picks the rewrite rule, and the new text replaces the file in one atomic write.
Status set_config_name(const fs::path& file, std::string_view name) {
  auto text = read_text(file);
  if (!text) return fail("could not read " + file.string());
  return write_text(file, renamed_config_text(*text, is_toml(file), name));
}

// The built-in templates' wrangler.jsonc must come out the same, character for character, once
// filled; the tests compare the two, so change both together.
std::string generated_config(std::string_view name, std::string_view main, std::string_view date) {
  return "{\n  \"name\": \"" + std::string(name) + "\",\n  \"main\": \"" + std::string(main) +
         "\",\n  \"compatibility_date\": \"" + std::string(date) +
         "\",\n  \"compatibility_flags\": [\"nodejs_compat\"],\n  \"observability\": { \"enabled\": true },\n"
         "  \"workers_dev\": true\n}\n";
}

Result<std::string> ensure_wrangler_config(const fs::path& folder, std::string_view name) {
  // The names are in order of preference, and only the first one found is renamed.
  if (auto existing = first_existing_config(folder, {"wrangler.json", "wrangler.jsonc", "wrangler.toml"})) {
    const fs::path file = folder / *existing;
    if (auto renamed = set_config_name(file, name); !renamed) return std::unexpected(std::move(renamed.error()));
    // Read again after the rewrite: this gives `main` and also shows that the file still parses.
    // If it does not, the call fails although the new name is already on disk.
    auto summary = read_wrangler_config(file);
    if (!summary) return fail("the wrangler config became unreadable after rewriting its name");
    // A configuration may name no main; the usual path is given then, without a check that such a
    // file exists.
    return summary->main.value_or("src/index.ts");
  }
  auto entry = find_entry_point(folder);
  // Returns before anything is written, so a folder without an entry file is left as it was.
  if (!entry) {
    std::string list;
    for (const auto& c : entry_candidates()) list += (list.empty() ? "" : ", ") + c;
    return fail("no wrangler config and no recognizable entry point (" + list +
                ") in this source \u2014 add one of those before creating this function");
  }
  if (auto w = write_text(folder / "wrangler.jsonc", generated_config(name, *entry, today_utc())); !w)
    return std::unexpected(std::move(w.error()));
  return *entry;
}

Result<Converted> convert_folder(const fs::path& folder, std::string_view name, std::string_view flavour) {
  if (find_wrangler_config(folder)) return fail(folder.string() + " already has a wrangler config");
  const std::string date = today_utc();
  // Any flavour but "hono" takes the fetch template, so the lookup is made with one of the two
  // known names and the result can be used below without a check.
  auto tmpl = builtin_template(flavour == "hono" ? "hono" : "fetch");
  Converted out;
  // An entry file that is already there wins over the flavour's and is not overwritten.
  if (auto entry = find_entry_point(folder)) {
    out.main = *entry;
  } else {
    // The flavour matters for the entry only when there is none, so it is checked here and not at
    // the top: "detect" passes for a folder with an index.js. No file has been written yet at this
    // point.
    if (flavour != "fetch" && flavour != "hono") return fail("no entry point found \u2014 pick a flavour ('fetch' or 'hono')");
    // Index 1 relies on the template order, in which src/index.ts comes second.
    if (auto w = write_text(folder / "src/index.ts", fill_template((*tmpl)[1].content, name, date)); !w)
      return std::unexpected(std::move(w.error()));
    out.main = "src/index.ts";
    out.files.push_back("src/index.ts");
  }
  if (auto w = write_text(folder / "wrangler.jsonc", generated_config(name, out.main, date)); !w)
    return std::unexpected(std::move(w.error()));
  out.files.push_back("wrangler.jsonc");
  std::error_code ec;
  // 2 and 3 are package.json and tsconfig.json in template order. The configuration at 0 is
  // generated above, the ignore file is merged below, and the README is left out.
  for (std::size_t i : {std::size_t{2}, std::size_t{3}}) {
    const TemplateFile& f = (*tmpl)[i];
    // symlink_status looks at the link itself, so even a link whose target is gone counts as
    // present and is not replaced.
    if (fs::exists(fs::symlink_status(folder / f.path, ec))) continue;
    if (auto w = write_text(folder / f.path, fill_template(f.content, name, date)); !w)
      return std::unexpected(std::move(w.error()));
    out.files.emplace_back(f.path);
  }
  std::string ignore = read_text(folder / ".gitignore").value_or("");
  std::vector<std::string_view> missing;
  for (std::string_view want : {"node_modules", ".wrangler", ".dev.vars"}) {
    if (!has_line(ignore, want)) missing.push_back(want);
  }
  if (!missing.empty()) {
    // Without this newline the first added entry would run into the last line: "dist" and
    // ".wrangler" would become "dist.wrangler".
    if (!ignore.empty() && !ignore.ends_with('\n')) ignore += '\n';
    for (auto m : missing) ignore += std::string(m) + "\n";
    if (auto w = write_text(folder / ".gitignore", ignore); !w) return std::unexpected(std::move(w.error()));
    out.files.push_back(".gitignore");
  }
  return out;
}

Status write_worker_record(const fs::path& folder, const json::Value& record) {
  const fs::path file = folder / ".rez" / "function.json";
  // Anything that is not an object is treated like an empty one: the record is removed, not
  // written.
  if (record.is_object() && !record.as_object().empty())
    return project::write_file_mkdirs(file, json::write_pretty(record) + "\n");
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    fs::remove(file, ec);
    if (ec) return fail("remove " + file.string() + ": " + ec.message());
  }
  fs::remove(folder / ".rez", ec);  // only when empty; a failure is no matter
  return {};
}

FolderProbe probe_folder(const fs::path& path) {
  FolderProbe p;
  std::error_code ec;
  p.exists = fs::exists(path, ec);
  p.is_dir = fs::is_directory(path, ec);
  // A file or a missing path ends here with the defaults, so within_limit stays true without
  // having been measured.
  if (!p.is_dir) return p;
  if (auto summary = find_wrangler_config(path)) {
    p.has_wrangler = true;
    p.name = summary->name;
    p.main = summary->main;
  }
  // The configured main takes precedence; the folder is searched for an entry only when the
  // configuration is absent or names none.
  if (!p.main) p.main = find_entry_point(path);
  p.within_limit = folder_within_limit(path);
  return p;
}

json::Value probe_json(const FolderProbe& p) {
  // Both branches give a json::Value so that the conditional has one type. A missing name or main
  // thus becomes null and its key stays in the object.
  auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  return json::Value(json::Object{{"exists", p.exists},
                                  {"isDir", p.is_dir},
                                  {"hasWrangler", p.has_wrangler},
                                  {"detectedName", opt(p.name)},
                                  {"detectedMain", opt(p.main)},
                                  {"sizeOk", p.within_limit}});
}

Result<std::string> copy_worker(const fs::path& source, const fs::path& destination, std::string_view name) {
  // This check and the nesting check come before the destination is made, so their failures have
  // nothing to undo.
  if (!find_wrangler_config(source)) return fail(source.string() + " has no wrangler config");
  if (auto nested = refuse_nested_folders(source, destination); !nested) return std::unexpected(std::move(nested.error()));
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(ec.message());
  // For failures from here on. It discards the whole destination, so callers must pass a folder
  // that holds nothing to be kept.
  auto undo = [&](Error e) -> Result<std::string> {
    discard_folder(destination);
    return std::unexpected(std::move(e));
  };
  if (auto copied = copy_tree(source, destination, copy_skips()); !copied) return undo(std::move(copied.error()));
  auto main = ensure_wrangler_config(destination, name);
  if (!main) return undo(std::move(main.error()));
  // The presence of the key decides, not its value. If "template" was the only key, the record is
  // now empty and write_worker_record deletes the file.
  if (auto record = read_worker_record(destination); record && record->find("template")) {
    record->as_object().erase("template");
    if (auto w = write_worker_record(destination, *record); !w) return undo(std::move(w.error()));
  }
  return main;
}

Result<std::string> remove_worker_folder(const fs::path& code_folder, std::string_view dir) {
  const std::string_view trimmed = text::trim(dir);
  // Catches only the plain spelling. Others, such as "workers/..", are caught below by comparing
  // resolved paths.
  if (trimmed == ".") return fail("refusing to remove the project/functions root");
  auto target = confine_to(code_folder, fs::path(std::string(trimmed)));
  if (!target) return std::unexpected(std::move(target.error()));
  auto summary = find_wrangler_config(*target);
  if (!summary) return fail("no wrangler config found in " + target->string());
  std::error_code ec;
  const fs::path root = fs::canonical(code_folder, ec);
  if (ec) return fail("could not resolve the root: " + ec.message());
  if (*target == root) return fail("refusing to remove the project/functions root itself");
  if (!at_or_below(*target, root)) return fail(target->string() + " is outside the root \u2014 refusing");
  // The claim lasts as long as this object, thus to the end of the function, and covers the second
  // look as well as the removal.
  FolderClaim claim(*target);
  if (!claim.held()) return fail(target->string() + " is being made or removed by another request \u2014 try again");
  // Another request may have removed the Worker between the look above and
  // the claim: what is removed is what the folder holds now.
  summary = find_wrangler_config(*target);
  if (!summary) return fail("no wrangler config found in " + target->string());
  if (auto emptied = remove_tree(*target); !emptied) return std::unexpected(std::move(emptied.error()));
  // fs::remove deletes a folder only when it is empty, so a file added after the emptying makes
  // this fail and is not lost.
  fs::remove(*target, ec);
  if (ec) return fail("remove " + target->string() + ": " + ec.message());
  // The name comes from the summary read before the removal, as the file is gone by now.
  return summary->name.value_or("");
}

}  // namespace rez::cloudflare
