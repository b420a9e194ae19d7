/*
 * Keeps handbook pages as files with a frontmatter block and does the reading, writing, parsing
 * and rendering behind the routes and the seed. An id is validated, turned into a path, and the
 * file's bytes are parsed into a ParsedEntry; a write renders one back and then answers by reading
 * the page again. Beside the pages, .seed.json maps an id to the hash last seeded, or to
 * "deleted", and the seed decides from it what it may overwrite. Create, update, delete and reset
 * hold write_lock() from their first look at the files to their last write; reads take no lock.
 */
#include "local/handbook/handbook.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "local/handbook/internal.hpp"
#include "local/handbook/shipped.hpp"
#include "store/digest/digest.hpp"

namespace rez::handbook {

namespace {

// Applies to each read through read_bytes, so to .seed.json as well as to pages.
constexpr std::uint64_t kMaxEntryBytes = 16 * 1024 * 1024;

// Neither a dot nor a slash passes, so a valid id cannot name ".." or step out of the handbook
// folder.
bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool known_status(std::string_view s) {
  return std::find(std::begin(kStatuses), std::end(kStatuses), s) != std::end(kStatuses);
}

std::string invalid_status(std::string_view s) {
  return "invalid status '" + std::string(s) + "' — use one of: " + text::join(kStatuses, ", ");
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// The link itself is looked at, so a dangling symlink counts as existing and its name as taken. A
// lookup that fails counts as absent.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

HandbookError no_entry(std::string_view id) { return error_of(404, "no handbook entry '" + std::string(id) + "'"); }

// The entry read and its fields parsed, for read_entry and update_entry.
struct Loaded {
  // The file actually found, .md or .mdx, so that update_entry writes back to the same one.
  fs::path path;
  // The raw bytes from disk. Hashes are taken over these, before any UTF-8 repair.
  std::string bytes;
};
// The id is checked before a path is made from it. A bad id gives 400; any failure to read, not
// just a missing file, gives 404.
Answer<Loaded> load(const fs::path& folder, std::string_view id) {
  if (auto p = parse_id(id); !p) return std::unexpected(error_of(400, p.error().message));
  Loaded l{entry_file(folder, id), {}};
  auto r = read_bytes(l.path);
  if (!r.bytes) return std::unexpected(no_entry(id));
  l.bytes = std::move(*r.bytes);
  return l;
}

}  // namespace

HandbookError error_of(std::uint16_t status, std::string text) {
  json::Object o;
  o.push_back("error", std::move(text));
  return {status, std::move(o)};
}

// The pieces are views into s, which must outlive them.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final piece is pushed too: "a/b"
  // gives "a" and "b", "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == '/') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

json::Array strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The mutex is not recursive: code that holds it must not call another operation that takes it.
// read_entry takes none, which is why the writers can end with it.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

filesys::SmallRead read_bytes(const fs::path& path) { return filesys::read_regular(path, kMaxEntryBytes, false); }

// The handbook lives in the service's configuration folder: every folder
// it makes is the owner's alone, whatever the umask.
Status write_file_mkdirs(const fs::path& path, std::string_view bytes) {
  if (const std::error_code ec = paths::create_private_dirs(path.parent_path()))
    return fail("create " + path.parent_path().string() + ": " + ec.message());
  return paths::write_atomic(path, bytes);
}

fs::path dir() {
  // Trimming only decides whether the variable counts as set; a value that is not blank is used
  // exactly as given. It is read on each call, so no folder is cached.
  if (auto v = env::raw("REZ_HANDBOOK_DIR"); v && !text::trim(*v).empty()) return fs::path(*v);
  return paths::env_or_home("XDG_CONFIG_HOME", ".config") / "rez-zevireru" / "handbook";
}

Status ensure_dir(const fs::path& path) {
  if (const std::error_code ec = paths::create_private_dirs(path)) return fail("create " + path.string() + ": " + ec.message());
  return {};
}

// Every path built from a caller's id depends on this check. "a/b/c" passes, "a/b" has two pieces
// and fails, and "a//c" has three but fails on the empty one.
Result<Id> parse_id(std::string_view id) {
  const auto pieces = split_slash(id);
  if (pieces.size() != 3) return fail("id must be 'group/subgroup/slug', got '" + std::string(id) + "'");
  for (std::string_view p : pieces)
    if (p.empty() || p.size() > 64 || !std::all_of(p.begin(), p.end(), id_char))
      return fail("invalid id segment '" + std::string(p) + "' in '" + std::string(id) +
                  "' — each of group/subgroup/slug must be 1-64 chars of [a-z0-9-]");
  return Id{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2])};
}

// Only builds the path and checks nothing, so the id must be valid already. "a/b/c" with "md"
// gives a/b/c.md below the folder.
fs::path entry_path(const fs::path& folder, std::string_view id, std::string_view extension) {
  fs::path p = folder;
  for (std::string_view piece : split_slash(id)) p /= std::string(piece);
  p += "." + std::string(extension);
  return p;
}

// When both files exist the .md wins. When neither does, the .md path is returned anyway as the
// place for a new page, so a result does not prove that the file exists.
fs::path entry_file(const fs::path& folder, std::string_view id) {
  const fs::path md = entry_path(folder, id, "md");
  if (exists_at(md)) return md;
  const fs::path mdx = entry_path(folder, id, "mdx");
  if (exists_at(mdx)) return mdx;
  return md;
}

bool is_mdx(const fs::path& path) { return path.extension() == ".mdx"; }

// Strips every quote character at either end, matched or not, and leaves inner ones: "it's" in
// double quotes becomes it's. Spaces inside the quotes stay, since trimming comes first.
std::string unquote(std::string_view value) {
  std::string_view v = text::trim(value);
  while (!v.empty() && is_quote(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_quote(v.back())) v.remove_suffix(1);
  return std::string(v);
}

// Brackets are optional and quotes protect commas: [a, "b, c"] gives the two items a and b, c.
// Empty items are dropped, so [] and a trailing comma add nothing.
std::vector<std::string> parse_list(std::string_view value) {
  std::string_view v = text::trim(value);
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  std::vector<std::string> items;
  std::string current;
  // The quote character now open, or 0 outside quotes. Only the same character closes it, so an
  // apostrophe within double quotes is plain text.
  char open = 0;
  auto flush = [&] {
    // The quotes are gone by now, so spaces just inside them are trimmed as well.
    std::string item(text::trim(current));
    if (!item.empty()) items.push_back(std::move(item));
    current.clear();
  };
  for (char c : v) {
    if (open) {
      if (c == open)
        open = 0;
      else
        current += c;
    } else if (is_quote(c)) {
      open = c;
    } else if (c == ',') {
      flush();
    } else {
      current += c;
    }
  }
  // The last item has no comma after it to flush it.
  flush();
  return items;
}

std::string render_list(const std::vector<std::string>& items) { return "[" + text::join(items, ", ") + "]"; }

// Splits the page at its two fences, reads the block line by line and takes the rest as body. A
// malformed line or a missing title or status fails the whole page, and the callers turn that into
// a 400.
Result<ParsedEntry> parse_entry(std::string_view text) {
  if (text.size() < 4 || !text.starts_with("---\n")) return fail("entry must start with a '---' frontmatter block");
  const std::string_view rest = text.substr(4);
  // The newline before the fence is part of the match. In "---\ntitle: A\nstatus: b\n---\n\nHi"
  // the rest starts at "title", close is 18, and the body begins 5 characters later, at 23.
  const std::size_t close = rest.find("\n---\n");
  if (close == std::string_view::npos) return fail("frontmatter block is not closed with '---'");
  std::string_view block = rest.substr(0, close);
  ParsedEntry e;
  bool has_title = false, has_status = false;
  while (!block.empty()) {
    std::string_view line = text::take_line(block);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    // Blank lines and comment lines are skipped and not kept in the result.
    if (line.empty() || line.front() == '#') continue;
    // Only the first colon separates, so "title: A: B" has the value "A: B".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("frontmatter line is not 'key: value': " + std::string(line));
    const std::string key(text::trim(line.substr(0, colon)));
    const std::string_view value = text::trim(line.substr(colon + 1));
    if (key == "title") {
      e.title = unquote(value);
      has_title = true;
    } else if (key == "status") {
      e.status = unquote(value);
      has_status = true;
    } else if (key == "tags") {
      e.tags = parse_list(value);
    } else if (key == "tools") {
      e.tools = parse_list(value);
    } else if (key == "cli") {
      e.cli = parse_list(value);
    } else if (key == "routes") {
      e.routes = parse_list(value);
    } else if (key == "updated") {
      e.updated = unquote(value);
    } else if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
      // Unknown keys are kept so that an update writes them back. A bracketed value is stored as
      // an array and other values as text, and render_entry picks the form to write by that type.
      json::Array a;
      for (auto& item : parse_list(value)) a.push_back(std::move(item));
      e.extra.set(key, std::move(a));
    } else {
      e.extra.set(key, unquote(value));
    }
  }
  // Skips the five characters of the closing fence. The leading newlines removed next include the
  // blank line render_entry puts there.
  std::string_view body = rest.substr(close + 5);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  e.body = std::string(body);
  if (!has_title || e.title.empty()) return fail("frontmatter is missing required 'title'");
  if (!has_status || e.status.empty()) return fail("frontmatter is missing required 'status'");
  return e;
}

// Writes the known keys in a fixed order, then the extra ones. Empty lists and an empty date are
// left out, and parse_entry reads a missing key back as nothing set.
std::string render_entry(const ParsedEntry& e) {
  std::string out = "---\ntitle: " + e.title + "\nstatus: " + e.status + "\n";
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"tags", &e.tags}, {"tools", &e.tools}, {"cli", &e.cli}, {"routes", &e.routes}};
  for (const auto& [key, items] : lists)
    if (!items->empty()) out += std::string(key) + ": " + render_list(*items) + "\n";
  if (!e.updated.empty()) out += "updated: " + e.updated + "\n";
  for (const auto& [key, value] : e.extra) {
    out += key + ": ";
    if (const auto* s = value.get_string()) {
      out += *s;
    } else if (const auto* a = value.get_array()) {
      std::vector<std::string> items;
      for (const auto& v : *a)
        if (const auto* t = v.get_string()) items.push_back(*t);
      out += render_list(items);
    } else {
      // Neither text nor list, so it goes out as JSON on the key's line.
      out += json::write(value);
    }
    out += "\n";
  }
  // Trailing whitespace is cut and one newline added at the end, so saving a page repeatedly does
  // not make it grow.
  std::string_view body = e.body;
  while (!body.empty() && text::is_whitespace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
  // The line before always ends in a newline, which the parser needs to recognise the closing
  // fence.
  out += "---\n\n";
  out += body;
  out += "\n";
  return out;
}

// Looks exactly two folders deep for groups and subgroups and takes pages only from there. The
// result follows the directory's own order, which is unspecified, and the ids are not put through
// parse_id.
std::vector<std::pair<std::string, fs::path>> list_entries(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> out;
  auto folders = [](const fs::path& p) {
    std::vector<fs::path> dirs;
    std::error_code ec;
    // The error_code forms do not throw: a folder that cannot be read, or fails midway, yields
    // what was gathered so far.
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (!it->is_directory(tec) || !text::valid_utf8(it->path().filename().native())) continue;
      dirs.push_back(it->path());
    }
    return dirs;
  };
  for (const fs::path& group : folders(folder))
    for (const fs::path& sub : folders(group)) {
      // Gathered apart because the .mdx may be listed before its .md. Only once the folder is read
      // can an .mdx be dropped in favour of the .md, the same choice entry_file makes.
      std::vector<std::pair<std::string, fs::path>> md, mdx;
      std::error_code ec;
      for (fs::directory_iterator it(sub, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string stem = p.stem().native();
        if (!text::valid_utf8(stem)) continue;
        const std::string id = group.filename().native() + "/" + sub.filename().native() + "/" + stem;
        if (p.extension() == ".md")
          md.emplace_back(id, p);
        else if (p.extension() == ".mdx")
          mdx.emplace_back(id, p);
      }
      out.insert(out.end(), md.begin(), md.end());
      for (auto& x : mdx)
        if (std::none_of(md.begin(), md.end(), [&](const auto& m) { return m.first == x.first; })) out.push_back(x);
    }
  return out;
}

// A record that is missing, unreadable or not a JSON object counts as empty, so pages then show as
// edited instead of the read failing.
json::Object load_seed_record(const fs::path& folder) {
  auto r = read_bytes(folder / ".seed.json");
  if (!r.bytes) return {};
  auto v = json::parse(*r.bytes);
  if (!v || !v->get_object()) return {};
  return v->as_object();
}

// Replaced as a whole by rename, so a reader without the lock sees the old record or the new one,
// never half of one.
Status save_seed_record(const fs::path& folder, const json::Object& record) {
  std::string text = record.empty() ? std::string("{}") : json::write_pretty(json::Value(record));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return write_file_mkdirs(folder / ".seed.json", text);
}

std::string sha256_hex(std::string_view bytes) { return store::digest::sha256_hex(bytes); }

// Only the .md form is looked up; no value means that the id is not bundled.
std::optional<std::string> shipped_hash(std::string_view id) {
  auto f = shipped_file(std::string(id) + ".md");
  if (!f) return std::nullopt;
  return sha256_hex(*f);
}

// Compares the file with two hashes: the recorded one for edited, the shipped one for divergent.
// With A recorded, A on disk and B shipped, the page is not edited but divergent. A page with no
// record, or one marked "deleted", counts as edited.
Flags entry_flags(const json::Object& record, std::string_view id, std::string_view file_hash,
                  const std::optional<std::string>& shipped) {
  Flags f;
  const json::Value* v = record.find(id);
  const std::string* recorded = v ? v->get_string() : nullptr;
  f.edited = !(recorded && *recorded == file_hash);
  f.bundled = shipped.has_value();
  f.divergent = shipped && *shipped != file_hash;
  return f;
}

// The first ten characters of the timestamp are its YYYY-MM-DD part.
std::string today() { return time::now_rfc3339().substr(0, 10); }

Answer<json::Value> read_entry(const fs::path& folder, std::string_view id) {
  auto l = load(folder, id);
  if (!l) return std::unexpected(l.error());
  // Invalid UTF-8 is repaired for parsing only; the hash below covers the bytes as stored, so a
  // client can send it back as ifHash.
  auto parsed = parse_entry(text::lossy_utf8(l->bytes));
  if (!parsed) return std::unexpected(error_of(400, parsed.error().message));
  // Dereferenced without a test because load has already accepted this id.
  const Id pieces = *parse_id(id);
  const std::string hash = sha256_hex(l->bytes);
  const Flags flags = entry_flags(load_seed_record(folder), id, hash, shipped_hash(id));
  json::Object o;
  o.push_back("id", std::string(id));
  if (is_mdx(l->path)) o.push_back("format", "mdx");
  o.push_back("group", pieces.group);
  o.push_back("subgroup", pieces.subgroup);
  o.push_back("slug", pieces.slug);
  o.push_back("title", parsed->title);
  o.push_back("status", parsed->status);
  o.push_back("tags", strings(parsed->tags));
  o.push_back("tools", strings(parsed->tools));
  o.push_back("cli", strings(parsed->cli));
  o.push_back("routes", strings(parsed->routes));
  o.push_back("updated", parsed->updated);
  o.push_back("extra", parsed->extra);
  o.push_back("body", parsed->body);
  o.push_back("hash", hash);
  o.push_back("edited", flags.edited);
  o.push_back("divergent", flags.divergent);
  o.push_back("bundled", flags.bundled);
  return json::Value(std::move(o));
}

// The seed record is left alone: an id marked "deleted" keeps its mark, so the seed will not touch
// the new page.
Answer<json::Value> create_entry(const fs::path& folder, const EntryWrite& w, std::string_view extension) {
  if (auto p = parse_id(w.id); !p) return std::unexpected(error_of(400, p.error().message));
  std::lock_guard lock(write_lock());
  // Tests both extensions, so a new .md cannot hide an existing .mdx. The lock spans this test and
  // the write, so two creations of one id cannot both succeed.
  if (exists_at(entry_file(folder, w.id))) return std::unexpected(error_of(409, "exists"));
  const fs::path path = entry_path(folder, w.id, extension);
  if (!w.title || text::trim(*w.title).empty()) return std::unexpected(error_of(400, "title is required"));
  if (!w.status) return std::unexpected(error_of(400, "status is required"));
  if (!known_status(*w.status)) return std::unexpected(error_of(400, invalid_status(*w.status)));
  if (!w.body) return std::unexpected(error_of(400, "body is required"));
  ParsedEntry e;
  e.title = *w.title;
  e.status = *w.status;
  e.body = *w.body;
  e.tags = w.tags.value_or(std::vector<std::string>{});
  e.tools = w.tools.value_or(std::vector<std::string>{});
  e.cli = w.cli.value_or(std::vector<std::string>{});
  e.routes = w.routes.value_or(std::vector<std::string>{});
  e.updated = today();
  if (auto ok = write_file_mkdirs(path, render_entry(e)); !ok) return std::unexpected(error_of(500, ok.error().message));
  return read_entry(folder, w.id);
}

// The lock comes before the load, so the bytes compared with ifHash are still those on disk when
// the page is replaced. Fields that were not sent keep their value, while an empty list clears the
// old one.
Answer<json::Value> update_entry(const fs::path& folder, const EntryWrite& w) {
  std::lock_guard lock(write_lock());
  auto l = load(folder, w.id);
  if (!l) return std::unexpected(l.error());
  const std::string current = sha256_hex(l->bytes);
  // Without an ifHash the write goes ahead unconditionally.
  if (w.ifHash && *w.ifHash != current) {
    json::Object o;
    o.push_back("error", "hash mismatch");
    // Gives the client the hash to compare with or send next time.
    o.push_back("hash", current);
    return std::unexpected(HandbookError{409, std::move(o)});
  }
  auto parsed = parse_entry(text::lossy_utf8(l->bytes));
  if (!parsed) return std::unexpected(error_of(400, parsed.error().message));
  ParsedEntry e = std::move(*parsed);
  if (w.title) e.title = *w.title;
  if (w.status) {
    // Checked only when sent, so a page whose stored status is not in the list can still have its
    // other fields changed.
    if (!known_status(*w.status)) return std::unexpected(error_of(400, invalid_status(*w.status)));
    e.status = *w.status;
  }
  if (w.body) e.body = *w.body;
  if (w.tags) e.tags = *w.tags;
  if (w.tools) e.tools = *w.tools;
  if (w.cli) e.cli = *w.cli;
  if (w.routes) e.routes = *w.routes;
  e.updated = today();
  if (auto ok = write_file_mkdirs(l->path, render_entry(e)); !ok)
    return std::unexpected(error_of(500, ok.error().message));
  return read_entry(folder, w.id);
}

Answer<bool> delete_entry(const fs::path& folder, std::string_view id) {
  if (auto p = parse_id(id); !p) return std::unexpected(error_of(400, p.error().message));
  std::lock_guard lock(write_lock());
  if (!exists_at(entry_file(folder, id))) return std::unexpected(no_entry(id));
  // Both forms must go: with only the .md removed, entry_file would fall back to the .mdx and the
  // page would reappear.
  for (const char* ext : {"md", "mdx"}) {
    const fs::path p = entry_path(folder, id, ext);
    if (!exists_at(p)) continue;
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) return std::unexpected(error_of(500, ec.message()));
  }
  json::Object record = load_seed_record(folder);
  // Without this mark the next seed would find a shipped page missing and write it again.
  record.set(std::string(id), "deleted");
  if (auto ok = save_seed_record(folder, record); !ok) return std::unexpected(error_of(500, ok.error().message));
  return true;
}

Answer<json::Value> reset_entry(const fs::path& folder, std::string_view id) {
  if (auto p = parse_id(id); !p) return std::unexpected(error_of(400, p.error().message));
  const auto shipped = shipped_file(std::string(id) + ".md");
  if (!shipped) return std::unexpected(error_of(400, "'" + std::string(id) + "' is not a bundled entry"));
  // The answer is read under the same lock: a deletion right after the
  // reset must not turn the reset's own answer into "no handbook entry".
  std::lock_guard lock(write_lock());
  // Written before the .mdx is removed, so a failed write leaves that page in place.
  if (auto ok = write_file_mkdirs(entry_path(folder, id, "md"), *shipped); !ok)
    return std::unexpected(error_of(500, ok.error().message));
  const fs::path mdx = entry_path(folder, id, "mdx");
  if (exists_at(mdx)) {
    std::error_code ec;
    fs::remove(mdx, ec);
    if (ec) return std::unexpected(error_of(500, ec.message()));
  }
  json::Object record = load_seed_record(folder);
  // Replaces a "deleted" mark too. With record, file and shipped copy equal, the page is neither
  // edited nor divergent, and the seed will apply later shipped changes to it.
  record.set(std::string(id), sha256_hex(*shipped));
  if (auto ok = save_seed_record(folder, record); !ok) return std::unexpected(error_of(500, ok.error().message));
  return read_entry(folder, id);
}

}  // namespace rez::handbook
