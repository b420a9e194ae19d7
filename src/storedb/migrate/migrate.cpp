/*
 * Moves the database's content to and from a single JSON bundle. export_bundle collects the
 * projects with their files and rows, then the remaining tables as raw COPY text, then the
 * workspace, session and memories; export_to_file writes the result through write_bundle.
 * import_file parses such a file and passes it to import_bundle, which writes the parts back in an
 * order that puts a project before the rows keyed by it. Export gives up at its first error, since
 * a bundle with gaps would look complete, while import notes a failed item in its report and
 * carries on. announce_everything is also what the folder copy uses to tell listeners that stored
 * data may have changed.
 */
#include "storedb/migrate/migrate.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "control/change_tracker/change_tracker.hpp"
#include "service/bus/bus.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "storedb/db_client/client.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/db_client/tables.hpp"

namespace rez::migrate {

namespace {

// T is the success type of the calling function and cannot be deduced from the message, so each
// call spells it out.
template <class T>
Result<T> fail_with(std::string s) {
  return std::unexpected(Error{std::move(s)});
}

// A last line without a newline still counts: "a\nb\n" and "a\nb" both give 2, and an empty text
// gives 0.
std::uint64_t count_lines(const std::string& copy) {
  std::uint64_t n = static_cast<std::uint64_t>(std::count(copy.begin(), copy.end(), '\n'));
  if (!copy.empty() && copy.back() != '\n') ++n;
  return n;
}

}  // namespace

// The generations advance before the notification goes out, so a listener that reacts at once
// already sees the new values.
void announce_everything() {
  change_tracker::advance_store_generation();
  bus::advance_projects_generation();
  bus::notify("*");
}

// The tables that have fields of their own in a bundle. export_bundle dumps whatever is not named
// here as raw rows, so a table that gains a field of its own must be added, or it would be
// exported twice. The list is built on first use and the reference stays valid until the program
// ends.
const std::vector<std::string>& own_tables() {
  static const std::vector<std::string> t = {"projects", "project_state", "artifacts", "assets",  "memory",
                                             "changelog", "recipes",       "workspace", "session"};
  return t;
}

std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The byte must be unsigned: a negative char would give a negative index into `digits`. The byte
  // 0xAF gives 10 and 15, written as "af".
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The inverse of to_hex, accepting upper case as well. "4a" becomes 4 * 16 + 10 = 74, the letter
// J; an empty text gives an empty result. The check for an odd length comes first because the loop
// reads two characters at a time and would otherwise run past the last one.
Result<std::string> from_hex(const std::string& text) {
  if (text.size() % 2) return fail_with<std::string>("asset data is truncated");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // No hex digit has this value, so the caller can tell a bad character from a real 0.
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return fail_with<std::string>("invalid digit found in string");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

const json::Record<TableDump>& TableDump::json_record() {
  static const auto r = json::record<TableDump>("TableDump", json::field("columns", &TableDump::columns),
                                                json::field("rows", &TableDump::rows), json::field("copy", &TableDump::copy));
  return r;
}

// The quoted names are the keys of the exported file. Changing one changes the file format, and
// bundles already written would no longer match.
const json::Record<ProjectDump>& ProjectDump::json_record() {
  using P = ProjectDump;
  static const auto r = json::record<P>(
      "ProjectDump", json::field("id", &P::id), json::field("project", &P::project),
      json::field("state", &P::state).defaulted().skip_if_empty(),
      json::field("recipe", &P::recipe).defaulted().skip_if_empty(), json::field("artifacts", &P::artifacts).defaulted(),
      json::field("assets", &P::assets).defaulted(), json::field("changelog", &P::changelog).defaulted());
  return r;
}

// The keys are not always the members' names: `exported_at` is stored as `exportedAt` and
// `schema_version` as `schemaVersion`.
const json::Record<Bundle>& Bundle::json_record() {
  using B = Bundle;
  static const auto r = json::record<B>(
      "Bundle", json::field("format", &B::format), json::field("exportedAt", &B::exported_at),
      json::field("schemaVersion", &B::schema_version),
      json::field("workspace", &B::workspace).defaulted().skip_if_empty(),
      json::field("session", &B::session).defaulted().skip_if_empty(), json::field("memory", &B::memory).defaulted(),
      json::field("projects", &B::projects).defaulted(), json::field("tables", &B::tables).defaulted());
  return r;
}

json::Value Bundle::to_json() const { return json::to_value(*this); }

// Turns the JSON reader's own error type into the plain message that the rest of this code passes
// on.
Result<Bundle> Bundle::from_json(const json::Value& v) {
  auto b = json::from_value<Bundle>(v);
  if (!b) return fail_with<Bundle>(b.error().text());
  return std::move(*b);
}

// Tables named in `leave_out` are dropped without a trace in the bundle. The filter applies only
// to the raw tables; the documents, files and logs of the projects are exported regardless.
Result<Bundle> export_bundle(const std::vector<std::string>& leave_out) {
  if (!db::pool_present()) return fail_with<Bundle>("no database connected, so there is nothing to export");
  Bundle b;
  auto docs = db::pg_docs_ordered("rez.projects", "id");
  if (!docs) return std::unexpected(docs.error());
  for (auto& doc : *docs) {
    const auto* meta = doc.find("meta");
    // `meta` is checked to be an object before it is searched, so an odd document ends in the
    // message below. One project without a string id stops the whole export, because its other
    // rows could not be looked up.
    const auto* id = meta && meta->is_object() ? meta->find("id") : nullptr;
    if (!id || !id->is_string()) return fail_with<Bundle>("a stored project has no meta.id");
    ProjectDump p;
    p.id = id->as_string();
    auto art_paths = db::pg_list_artifact_paths(p.id);
    if (!art_paths) return std::unexpected(art_paths.error());
    for (const auto& path : *art_paths) {
      auto body = db::pg_read_artifact(p.id, path);
      if (!body) return std::unexpected(body.error());
      // The path was listed a moment earlier, yet the read may find nothing; such a file is left
      // out and is not an error. An empty file does have a value and is kept.
      if (*body) p.artifacts.emplace(path, std::move(**body));
    }
    auto asset_paths = db::pg_list_asset_paths(p.id);
    if (!asset_paths) return std::unexpected(asset_paths.error());
    for (const auto& path : *asset_paths) {
      auto bytes = db::pg_read_asset(p.id, path);
      if (!bytes) return std::unexpected(bytes.error());
      // Assets are arbitrary bytes, which a JSON string cannot carry as they are, so they travel
      // as hex at twice the size. Artifacts are stored as text.
      if (*bytes) p.assets.emplace(path, to_hex(**bytes));
    }
    auto state = db::pg_rows_by_key("rez.project_state", "project_id", p.id);
    if (!state) return std::unexpected(state.error());
    p.state = std::move(*state);
    auto recipe = db::pg_rows_by_key("rez.recipes", "project_id", p.id);
    if (!recipe) return std::unexpected(recipe.error());
    p.recipe = std::move(*recipe);
    auto log = db::pg_read_changelog(p.id);
    if (!log) return std::unexpected(log.error());
    p.changelog = std::move(*log);
    // Moved only at the end of the round, since `meta` and `id` point into `doc`.
    p.project = std::move(doc);
    b.projects.push_back(std::move(p));
  }
  auto tables = db::guarded<std::vector<std::string>>([](db::CachedClient& c) { return db::list_tables(c); });
  if (!tables) return std::unexpected(tables.error());
  for (const auto& name : *tables) {
    const auto& own = own_tables();
    // These tables are carried by the bundle's own fields; dumping them here would store their
    // rows a second time.
    if (std::find(own.begin(), own.end(), name) != own.end()) continue;
    if (std::find(leave_out.begin(), leave_out.end(), name) != leave_out.end()) continue;
    // The columns and the rows are read in one guarded call on the same connection. The column
    // list is kept with the text because import_bundle needs it to match the values to columns by
    // name.
    auto dumped = db::guarded<TableDump>([&](db::CachedClient& c) -> Result<TableDump> {
      auto cols = db::list_copy_columns(c, "rez", name);
      if (!cols) return std::unexpected(cols.error());
      auto copy = db::copy_out(c, db::copy_statement("rez", name, *cols, true), name);
      if (!copy) return std::unexpected(copy.error());
      TableDump t{std::move(*cols), 0, std::move(*copy)};
      // Counted from `t.copy`, because `*copy` was moved into it on the line before.
      t.rows = count_lines(t.copy);
      return t;
    });
    if (!dumped) return std::unexpected(dumped.error());
    b.tables.emplace(name, std::move(*dumped));
  }
  b.exported_at = time::now_rfc3339();
  auto ws = db::pg_read_singleton("rez.workspace");
  if (!ws) return std::unexpected(ws.error());
  b.workspace = std::move(*ws);
  auto se = db::pg_read_singleton("rez.session");
  if (!se) return std::unexpected(se.error());
  b.session = std::move(*se);
  auto mem = db::pg_docs_ordered("rez.memory", "id");
  if (!mem) return std::unexpected(mem.error());
  b.memory = std::move(*mem);
  return b;
}

Result<std::uint64_t> write_bundle(const std::filesystem::path& file, const Bundle& b) {
  std::string text = json::write_pretty(b.to_json());
  std::error_code ec;
  auto parent = file.parent_path();
  // A bare file name has no parent, and there is no folder to create for it.
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail_with<std::uint64_t>("create " + parent.string() + ": " + ec.message());
  }
  // Mode 0600 lets only the owner read or write the file, which holds the whole content of the
  // database. The size returned below is that of the text in bytes.
  if (auto w = paths::write_atomic(file, text, 0600); !w)
    return fail_with<std::uint64_t>("write " + file.string() + ": " + w.error().message);
  return text.size();
}

// A path that is missing or only white space selects a generated name in `folder`. A given path is
// used exactly as spelled and is not joined to `folder`, so a relative one starts at the process's
// working directory.
Result<json::Value> export_to_file(const std::filesystem::path& folder, const std::optional<std::string>& path) {
  auto b = export_bundle({});
  if (!b) return std::unexpected(b.error());
  std::filesystem::path file;
  std::string given = path ? std::string(path->begin(), path->end()) : std::string();
  auto blank = given.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!blank) {
    file = given;
  } else {
    std::string digits;
    // Drops the separators of the timestamp, so that a time part of T07:08:09Z contributes 070809
    // to the file name.
    for (char c : time::now_rfc3339())
      if (c != ':' && c != '-' && c != 'T' && c != 'Z') digits.push_back(c);
    file = folder / ("rez-export-" + digits + ".json");
  }
  auto bytes = write_bundle(file, *b);
  if (!bytes) return std::unexpected(bytes.error());
  json::Object o;
  o.push_back("path", file.string());
  o.push_back("bytes", json::Value(*bytes));
  o.push_back("projects", json::Value(static_cast<std::uint64_t>(b->projects.size())));
  o.push_back("memories", json::Value(static_cast<std::uint64_t>(b->memory.size())));
  return json::Value(std::move(o));
}

// `tables`, `skipped` and `failed` are written even when empty, so a reader of the report can rely
// on finding them.
json::Value ImportReport::to_json() const {
  json::Object o;
  o.push_back("projects", json::Value(projects));
  o.push_back("states", json::Value(states));
  o.push_back("recipes", json::Value(recipes));
  o.push_back("artifacts", json::Value(artifacts));
  o.push_back("assets", json::Value(assets));
  o.push_back("memories", json::Value(memories));
  o.push_back("changelogEntries", json::Value(changelog_entries));
  o.push_back("workspace", workspace);
  o.push_back("session", session);
  json::Object t;
  for (const auto& [k, v] : tables) t.push_back(k, json::Value(v));
  o.push_back("tables", json::Value(std::move(t)));
  json::Array s, f;
  for (const auto& x : skipped) s.push_back(json::Value(x));
  for (const auto& x : failed) f.push_back(json::Value(x));
  o.push_back("skipped", json::Value(std::move(s)));
  o.push_back("failed", json::Value(std::move(f)));
  return json::Value(std::move(o));
}

Result<ImportReport> import_bundle(const Bundle& b) {
  // Announces on every way out, the refusals below included; a failure halfway may already have
  // changed rows.
  struct Announce {
    ~Announce() { announce_everything(); }
  } announce;
  // Only a higher format number is refused, so bundles of the same or an older format pass. The
  // check comes before the first write, which leaves the database untouched by a bundle this build
  // cannot interpret.
  if (b.format > kBundleFormat)
    return fail_with<ImportReport>("this bundle was written by a newer version of the app (format " +
                                   std::to_string(b.format) + ", this build understands " +
                                   std::to_string(kBundleFormat) + "). Upgrade before importing it.");
  if (!db::pool_present()) return fail_with<ImportReport>("connect a database before importing into it");
  ImportReport r;
  if (b.workspace) {
    if (auto w = db::pg_insert_row("rez.workspace", *b.workspace)) r.workspace = true;
    else r.failed.push_back("workspace: " + w.error().message);
  }
  if (b.session) {
    if (auto w = db::pg_insert_row("rez.session", *b.session)) r.session = true;
    else r.failed.push_back("session: " + w.error().message);
  }
  for (const auto& m : b.memory) {
    const auto* id = m.find("id");
    // The id is the row's key, so a memory without a string id has nowhere to go and counts as
    // skipped, not failed.
    if (!id || !id->is_string()) {
      r.skipped.push_back("a memory in the bundle has no id");
      continue;
    }
    if (auto w = db::pg_upsert_by_key("rez.memory", "id", id->as_string(), m)) ++r.memories;
    else r.failed.push_back("memory " + id->as_string() + ": " + w.error().message);
  }
  for (const auto& p : b.projects) {
    if (auto w = db::pg_upsert_by_key("rez.projects", "id", p.id, p.project); !w) {
      r.failed.push_back("project " + p.id + ": " + w.error().message);
      // Without its document the project's state, recipe, files and changelog are not attempted,
      // and the loop goes on with the next project.
      continue;
    }
    ++r.projects;
    if (p.state) {
      if (auto w = db::pg_upsert_by_key("rez.project_state", "project_id", p.id, *p.state)) ++r.states;
      else r.failed.push_back("state of " + p.id + ": " + w.error().message);
    }
    if (p.recipe) {
      if (auto w = db::pg_upsert_by_key("rez.recipes", "project_id", p.id, *p.recipe)) ++r.recipes;
      else r.failed.push_back("recipe of " + p.id + ": " + w.error().message);
    }
    for (const auto& [path, body] : p.artifacts) {
      if (auto w = db::pg_write_artifact(p.id, path, body)) ++r.artifacts;
      else r.failed.push_back("artifact " + p.id + "/" + path + ": " + w.error().message);
    }
    for (const auto& [path, hex] : p.assets) {
      auto bytes = from_hex(hex);
      // Bad hex and a refused write end in the same Status, so one asset gives one sentence
      // whichever step failed.
      Status w = bytes ? db::pg_write_asset(p.id, path, *bytes) : Status(std::unexpected(bytes.error()));
      if (w) ++r.assets;
      else r.failed.push_back("asset " + p.id + "/" + path + ": " + w.error().message);
    }
    // An entry's number is its position in the bundle's list, starting at 0. Importing the same
    // bundle again therefore addresses the same numbers.
    for (std::size_t n = 0; n < p.changelog.size(); ++n) {
      if (auto w = db::pg_put_changelog_entry(p.id, static_cast<std::int64_t>(n), p.changelog[n])) ++r.changelog_entries;
      else r.failed.push_back("changelog " + p.id + "#" + std::to_string(n) + ": " + w.error().message);
    }
  }
  for (const auto& [name, dump] : b.tables) {
    // The target's columns are looked up before any row is sent, so a table that does not fit is
    // named in the report with its reason. An empty list means the table is not there, which
    // counts as skipped.
    auto cols = db::guarded<std::vector<std::string>>([&](db::CachedClient& c) { return db::list_columns(c, "rez", name); });
    if (!cols) {
      r.failed.push_back("table " + name + ": could not check its columns: " + cols.error().message);
      continue;
    }
    if (cols->empty()) {
      r.skipped.push_back("table " + name + ": does not exist on the target — skipped");
      continue;
    }
    // Only columns the export has and the target lacks are a problem. Exported columns a, b
    // against a target with a, b, c pass: the COPY names a and b, and Postgres fills c with its
    // default. With a and c exported against a target holding only a, the table fails with c
    // named.
    std::vector<std::string> missing;
    for (const auto& c : dump.columns)
      if (std::find(cols->begin(), cols->end(), c) == cols->end()) missing.push_back(c);
    if (!missing.empty()) {
      std::string names;
      for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
      bool many = missing.size() > 1;
      r.failed.push_back("table " + name + ": column" + (many ? "s " : " ") + names + " from the export " +
                         (many ? "are" : "is") + " not on the target — skipped");
      continue;
    }
    auto copied = db::guarded<std::uint64_t>([&](db::CachedClient& c) {
      // The columns are those of the dump, in the dump's order, because the text holds its values
      // in that order and the target may order them differently. The last argument of
      // copy_statement is false here and true in export_bundle, where the rows go out.
      return db::copy_in(c, db::copy_statement("rez", name, dump.columns, false), dump.copy, name);
    });
    if (copied) r.tables[name] = *copied;
    else r.failed.push_back("table " + name + ": " + copied.error().message);
  }
  return r;
}

// The file is read whole, in binary mode, and closed at the end of the inner block before parsing
// begins. A text that does not parse as a bundle is refused here with the file's path in the
// message; the format number is checked afterwards by import_bundle.
Result<ImportReport> import_file(const std::filesystem::path& path) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail_with<ImportReport>("read " + path.string() + ": " + std::strerror(errno));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail_with<ImportReport>("read " + path.string() + ": " + std::strerror(errno));
  }
  auto b = json::read<Bundle>(bytes);
  if (!b) return fail_with<ImportReport>(path.string() + " is not a REZ export: " + b.error().text());
  return import_bundle(*b);
}

}  // namespace rez::migrate

REZ_JSON_RECORD(rez::migrate::TableDump);
REZ_JSON_RECORD(rez::migrate::ProjectDump);
REZ_JSON_RECORD(rez::migrate::Bundle);
