/*
 * Turns a built worker folder into a `PublishBundle`, or into one sentence saying why it cannot.
 * `build_dir_bundle` drives the rest: it finds and parses the configuration, resolves the entry
 * and assets folder against the configuration's own folder, walks both trees, and checks size and
 * encoding as it reads. The order matters, because the module walk has to know the assets folder
 * in order to leave it out. Errors travel back as values through `Result` and `Status`, and the
 * first failure ends the build, except that assets which are not text are gathered and reported
 * together.
 */
#include "repo/publish/bundle.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::publish {

namespace fs = std::filesystem;

namespace {

// Takes a decoded code point and not a byte: a no-break space is the two bytes C2 A0 in the text
// and 0xA0 here.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One pass over JSON text: inside a string every byte is copied, a
// backslash with the one after it (so an escaped quote does not close it);
// any other byte goes to `step`, which copies what it keeps and may move
// `i` on to the last byte it used.
template <class Step>
std::string outside_strings(std::string_view s, Step step) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      out += c;
      // The bound matters for text that ends in a backslash, which is then copied alone.
      if (c == '\\' && i + 1 < s.size()) out += s[++i];
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else {
      // `step` receives `i` by reference and leaves it on the last byte it consumed, as the loop's
      // own increment moves past that one.
      step(i, out);
    }
  }
  return out;
}

// Line comments up to their line feed, block comments through "*/".
std::string drop_comments(std::string_view s) {
  return outside_strings(s, [&](std::size_t& i, std::string& out) {
    const bool line = s.substr(i).starts_with("//"), block = s.substr(i).starts_with("/*");
    if (!line && !block) {
      out += s[i];
      return;
    }
    const auto end = line ? s.find('\n', i) : s.find("*/", i + 2);
    if (end == std::string_view::npos) i = s.size();
    else i = line ? end - 1 : end + 1;  // a line comment's line feed is copied next
  });
}

// Whether the text after `from`, past white space, begins with } or ].
bool closes_next(std::string_view s, std::size_t from) {
  std::string_view rest = s.substr(from);
  while (!rest.empty()) {
    const auto d = text::decode_step(rest);
    // The first character that is not white space decides, and so does a malformed byte, which
    // counts as not closing.
    if (!d.valid || !white_space(d.cp)) return rest.front() == '}' || rest.front() == ']';
    rest.remove_prefix(d.len);
  }
  // Nothing but white space follows, so the comma stays: "[1], " comes out unchanged.
  return false;
}

// A comma before a closing brace or bracket.
std::string drop_trailing_commas(std::string_view s) {
  // Only the comma is dropped; the white space after it is kept, so "[1, 2, ]" becomes "[1, 2 ]".
  return outside_strings(s, [&](std::size_t& i, std::string& out) {
    if (s[i] != ',' || !closes_next(s, i + 1)) out += s[i];
  });
}

// File names need not be valid UTF-8, but the messages and JSON keys built from them should be.
std::string path_text(const fs::path& p) { return text::lossy_utf8(p.string()); }

// The text with every leading "./" removed.
std::string_view without_dot_slashes(std::string_view s) {
  while (s.starts_with("./")) s.remove_prefix(2);
  return s;
}

// The `error_code` overload makes a missing or unreachable path a plain false instead of an
// exception.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

Result<std::string> read_capped(const fs::path& file, std::string_view name) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return fail("could not read " + path_text(file) + ": " + ec.message());
  // Checked before reading, so an oversized file is refused without being loaded.
  if (size > kFileCap) return fail(file_too_large_message(name, size));
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("could not read " + path_text(file) + ": " + std::error_code(errno, std::generic_category()).message());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("could not read " + path_text(file) + ": the read failed");
  // Checked again on what was read, because the file may have grown since its size was taken.
  if (bytes.size() > kFileCap) return fail(file_too_large_message(name, bytes.size()));
  return bytes;
}

// `base` is the folder holding the configuration file; "main" and "assets.directory" are resolved
// against it, so a configuration in dist/ names paths below dist/.
struct Config {
  fs::path file, base;
};

Result<Config> find_config(const fs::path& folder) {
  // The order is the precedence: dist/ before the folder itself, and .json before .jsonc within
  // each.
  for (const fs::path& dir : {folder / "dist", folder})
    for (const char* name : {"wrangler.json", "wrangler.jsonc"})
      if (is_file(dir / name)) return Config{dir / name, dir};
  std::error_code ec;
  // Reached only when no JSON configuration exists, so a leftover TOML file beside a usable JSON
  // one does no harm.
  if (fs::exists(folder / "dist" / "wrangler.toml", ec) || fs::exists(folder / "wrangler.toml", ec))
    return fail("found a wrangler.toml under " + path_text(folder) +
                " but the dir publish needs a wrangler.json (or .jsonc) describing main and assets \u2014 the fork "
                "re-reads the config as JSON; convert it");
  return fail("no wrangler.json in " + path_text(folder) +
              " or its dist/ \u2014 build the app first; the dir publish needs a wrangler.json describing main and "
              "assets");
}

}  // namespace

std::string strip_jsonc(std::string_view text) { return drop_trailing_commas(drop_comments(text)); }

std::optional<json::Value> asset_config(const json::Value* assets) {
  if (!assets || !assets->is_object()) return std::nullopt;
  json::Object out;
  for (const char* key : {"not_found_handling", "html_handling"})
    if (const json::Value* v = assets->find(key)) out.push_back(key, *v);
  // Absent and empty are treated alike, so the bundle leaves out "assetConfig" and does not send
  // an empty object.
  if (out.empty()) return std::nullopt;
  return json::Value(std::move(out));
}

Status walk_files(const fs::path& root, const std::function<bool(const fs::path&)>& skip_dir,
                  std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  const auto unreadable = [&] { return fail("could not read " + path_text(root) + ": " + ec.message()); };
  if (ec) return unreadable();
  for (; it != end; it.increment(ec)) {
    if (ec) return unreadable();
    // `symlink_status` looks at the entry itself. A status that followed links would show a linked
    // folder as a folder, and the walk could leave the tree or run in circles.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return unreadable();
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      // An empty filter is allowed and means that no folder is skipped.
      if (skip_dir && skip_dir(it->path())) continue;
      if (auto deeper = walk_files(it->path(), skip_dir, out); !deeper) return deeper;
      continue;
    }
    out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check runs. Without this test a listing cut short would pass for a complete one.
  if (ec) return unreadable();
  return {};
}

namespace {

// The path's components, the empty ones of doubled or trailing separators
// left out.
std::vector<fs::path> components(const fs::path& p) {
  // "/r//public/" and "/r/public" both come out as "/", "r", "public", which lets callers compare
  // paths however their separators were typed.
  std::vector<fs::path> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c);
  return out;
}

}  // namespace

bool bundle_skip(const std::optional<fs::path>& excluded, const fs::path& candidate) {
  const auto parts = components(candidate);
  // An empty path has no last component to look at, and calling `back` on an empty vector is
  // undefined.
  if (!parts.empty()) {
    const std::string last = parts.back().string();
    if (last == "node_modules" || last.starts_with('.')) return true;
  }
  return excluded && components(*excluded) == parts;
}

bool skip_module_dir(const fs::path& dir, const std::optional<fs::path>& assets_dir) {
  return bundle_skip(assets_dir, dir);
}

std::string relative_name(const fs::path& root, const fs::path& path) {
  const auto r = components(root), p = components(path);
  // The length test comes first, since `std::equal` would otherwise read past the end of a shorter
  // path. Comparing whole components keeps "/a/b" from counting as a parent of "/a/bc".
  const bool under = r.size() <= p.size() && std::equal(r.begin(), r.end(), p.begin());
  std::string out;
  for (std::size_t i = under ? r.size() : 0; i < p.size(); ++i) {
    if (!out.empty()) out += '/';
    out += text::lossy_utf8(p[i].string());
  }
  return out;
}

std::string file_too_large_message(std::string_view name, std::uint64_t size) {
  // Rounded up, so a file one byte over the cap reads as 513 KB and not as the permitted 512.
  return std::string(name) + " is " + std::to_string((size + 1023) / 1024) + " KB \u2014 the publish bundle caps files at " +
         std::to_string(kFileCap / 1024) + " KB";
}

json::Value bundle_json(const PublishBundle& b) {
  json::Object modules, assets;
  // The maps iterate in key order, so equal bundles give equal JSON whatever order the file system
  // listed the files in.
  for (const auto& [k, v] : b.modules) modules.push_back(k, v);
  for (const auto& [k, v] : b.assets) assets.push_back(k, v);
  json::Object out{{"mainModule", b.main_module},
                   {"modules", json::Value(std::move(modules))},
                   {"assets", json::Value(std::move(assets))}};
  if (b.asset_config) out.push_back("assetConfig", *b.asset_config);
  return json::Value(std::move(out));
}

Result<PublishBundle> build_dir_bundle(const fs::path& folder) {
  auto config = find_config(folder);
  if (!config) return std::unexpected(config.error());
  PublishBundle bundle;
  {
    std::ifstream in(config->file, std::ios::binary);
    if (!in)
      return fail("could not read " + path_text(config->file) + ": " +
                  std::error_code(errno, std::generic_category()).message());
    // Kept byte for byte, comments included, because this raw text also travels in the request;
    // the stripped copy serves only for parsing.
    bundle.wrangler_json.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto parsed = json::parse(strip_jsonc(bundle.wrangler_json));
  if (!parsed) return fail(path_text(config->file) + " did not parse as JSON: " + parsed.error().text());
  const json::Value& cfg = *parsed;

  const json::Value* main_v = cfg.is_object() ? cfg.find("main") : nullptr;
  // A missing "main", one that is not a string, and a bare "./" all end up empty here and share
  // one message.
  const std::string main_text(main_v && main_v->is_string() ? without_dot_slashes(main_v->as_string()) : "");
  if (main_text.empty())
    return fail(path_text(config->file) + " names no \"main\" \u2014 the worker entry is required to publish");
  const fs::path entry = config->base / main_text;
  if (!is_file(entry))
    return fail("the wrangler \"main\" (" + main_text + ") does not exist under " + path_text(config->base) +
                " \u2014 build the app first");
  // Module names are relative to the entry's own folder, so "src/index.js" is bundled as
  // "index.js" and files outside src/ are not walked.
  const fs::path module_root = entry.has_parent_path() ? entry.parent_path() : config->base;
  bundle.main_module = text::lossy_utf8(entry.filename().string());

  std::optional<fs::path> assets_dir;
  const json::Value* assets_v = cfg.is_object() ? cfg.find("assets") : nullptr;
  if (const json::Value* dir = assets_v && assets_v->is_object() ? assets_v->find("directory") : nullptr;
      dir && dir->is_string()) {
    std::string_view d = without_dot_slashes(dir->as_string());
    while (d.ends_with('/')) d.remove_suffix(1);
    // "./public/" becomes "public", while "./" becomes empty and counts as no assets folder;
    // otherwise the whole configuration folder would be published as assets.
    if (!d.empty()) {
      const fs::path joined = config->base / std::string(d);
      std::error_code ec;
      if (!fs::is_directory(joined, ec))
        return fail("wrangler names assets.directory " + std::string(d) + " but " + path_text(joined) +
                    " is not a directory \u2014 build the app first");
      assets_dir = joined;
    }
  }

  std::vector<fs::path> files;
  // The assets folder may lie below the module folder; leaving it out keeps browser scripts from
  // being bundled as worker modules.
  if (auto walked = walk_files(module_root, [&](const fs::path& d) { return skip_module_dir(d, assets_dir); }, files);
      !walked)
    return std::unexpected(walked.error());
  for (const fs::path& f : files) {
    const std::string ext = f.extension().string();
    // The entry is taken whatever its extension, for example index.ts. The comparison works
    // because the walk starts from the entry's parent path and so spells the file the same way.
    if (f != entry && ext != ".js" && ext != ".mjs") continue;
    const std::string name = relative_name(module_root, f);
    auto bytes = read_capped(f, name);
    if (!bytes) return std::unexpected(bytes.error());
    if (!text::valid_utf8(*bytes))
      return fail("module " + path_text(f) + " is not UTF-8 \u2014 worker modules must be text");
    bundle.modules.emplace(name, std::move(*bytes));
  }

  if (assets_dir) {
    files.clear();
    // No filter here: hidden folders and node_modules inside the assets folder are carried along.
    if (auto walked = walk_files(*assets_dir, nullptr, files); !walked) return std::unexpected(walked.error());
    std::vector<std::string> not_text;
    for (const fs::path& f : files) {
      const std::string key = "/" + relative_name(*assets_dir, f);
      auto bytes = read_capped(f, key);
      if (!bytes) return std::unexpected(bytes.error());
      if (!text::valid_utf8(*bytes)) {
        // Collected and not returned at once, so that one message can name all the files to
        // convert.
        not_text.push_back(key);
        continue;
      }
      bundle.assets.emplace(key, std::move(*bytes));
    }
    if (!not_text.empty()) {
      // The file system's order is unspecified; sorting makes the message the same on each run.
      std::sort(not_text.begin(), not_text.end());
      std::string list;
      for (const auto& k : not_text) list += (list.empty() ? "" : ", ") + k;
      return fail(
          "the publish bundle carries text assets only (v1 \u2014 binary assets are a known fork limitation; they "
          "would be corrupted, not served): these files are not UTF-8: " +
          list + ". Convert them to text or move them out of the assets directory");
    }
  }
  bundle.asset_config = asset_config(assets_v);

  // Measures the whole request as serialized, with JSON escapes and the raw configuration, which
  // is larger than the sum of the files. The string is used for its length only.
  const std::string request = json::write(
      json::Value(json::Object{{"bundle", bundle_json(bundle)}, {"wranglerJson", bundle.wrangler_json}}));
  if (request.size() > kRequestCap)
    return fail("the bundle serializes to " + std::to_string(request.size()) +
                " bytes \u2014 over the fork's 8 MB publish-bundle limit; trim the build output or the assets");
  return bundle;
}

}  // namespace rez::publish
