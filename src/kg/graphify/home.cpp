/*
 * Turns a home folder and an application id into checked paths, and reads and writes the small
 * JSON files kept under them. app_dir and view_dir vet a name before it becomes a path segment,
 * and the marker, graph and view functions build on them. Markers and settings come in through
 * read_text, the JSON parser and the json_record tables, and go out through write_atomic.
 * resolve_graph picks one graph from the disk and the marker, and write_project_pointers records
 * that choice, so pointers must be written again when the choice changes. Callers take the marker
 * mutex themselves; nothing here locks it.
 */
#include "kg/graphify/home.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/env/env.hpp"
#include "base/filesys/filesys.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::graphify {

namespace {

// Names directly under the home that may not be application ids. A new tool folder in the home has
// to be added here, or an application of the same name would share it and list_applications could
// report it.
constexpr std::string_view kReserved[] = {"uv-tool", "python", "uv-cache", "venv", "home", "vendor", "tmp", "by-project"};

// The early return matters: with nothing but whitespace there is no first or last character to
// measure from. Otherwise both ends are inclusive, hence the + 1: "  4444  \n" gives b = 2 and e =
// 5, so four characters are kept.
std::string home_trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string home_os_error(const std::error_code& ec) { return filesys::os_error(ec); }

}  // namespace

fs::path home() {
  // The override is used as it stands, while the XDG and ~/.local/share bases get the two program
  // folders appended.
  if (auto v = env::given("REZ_GRAPHIFY_HOME")) return fs::path(*v);
  fs::path data;
  if (auto x = env::given("XDG_DATA_HOME")) data = *x;
  else data = paths::home_dir() / ".local/share";
  return data / "rez-zevireru" / "graphify";
}

fs::path venv_program(const fs::path& h, std::string_view name) { return h / "venv" / "bin" / std::string(name); }
fs::path uv_program(const fs::path& h) { return h / "uv-tool" / "bin" / "uv"; }
// The pin is part of the name, so changing kPin makes a different lock file rather than reusing
// the old one.
fs::path lock_path(const fs::path& h) { return h / ("graphify-" + std::string(kPin) + ".lock"); }
fs::path settings_path(const fs::path& h) { return h / "settings.json"; }
fs::path installed_path(const fs::path& h) { return h / "installed.json"; }

bool is_reserved(std::string_view name) {
  return std::find(std::begin(kReserved), std::end(kReserved), name) != std::end(kReserved);
}

std::optional<std::string> plain_name_failure(std::string_view word, std::string_view name) {
  return paths::is_plain_name(name, word);
}

// The plain-name check comes first, so the reserved lookup and the path join see a single segment:
// "../x" fails here and cannot climb out of the home. Neither check touches the disk, so success
// does not mean the folder exists.
Result<fs::path> app_dir(const fs::path& h, std::string_view app) {
  if (auto f = plain_name_failure("application", app)) return std::unexpected(to_error(*f));
  if (is_reserved(app)) {
    return std::unexpected(to_error("'" + std::string(app) + "' is a folder of Graphify's own tools, not an application"));
  }
  return h / std::string(app);
}

Result<fs::path> view_dir(const fs::path& h, std::string_view app, std::string_view key) {
  auto dir = app_dir(h, app);
  if (!dir) return dir;
  if (key == "merged") return *dir / "merged";
  if (auto f = plain_name_failure("source", key)) return std::unexpected(to_error(*f));
  return *dir / std::string(key);
}

// ------------------------------------------------------------------ records

const json::Record<Settings>& Settings::json_record() {
  // Built on first use and kept for the life of the process. The quoted names are the keys in
  // settings.json, so renaming one makes files already written lose that setting. A missing key
  // takes the value in defaults_to, which has to agree with the member initialisers in the header,
  // since read_settings falls back to Settings{} when the file is unusable.
  static const auto r = json::record<Settings>(
      "Settings", json::field("smallViewPresentation", &Settings::smallViewPresentation).defaults_to(true),
      json::field("askBox", &Settings::askBox).defaults_to(true));
  return r;
}

// Every field may be missing, so an empty object loads as a source that was never built. The order
// of the fields here is their order in the written file.
const json::Record<SourceState>& SourceState::json_record() {
  static const auto r = json::record<SourceState>(
      "SourceState", json::field("path", &SourceState::path).defaulted(),
      json::field("lastBuild", &SourceState::lastBuild), json::field("commit", &SourceState::commit),
      json::field("mode", &SourceState::mode).defaulted(), json::field("nodes", &SourceState::nodes),
      json::field("edges", &SourceState::edges), json::field("communities", &SourceState::communities),
      json::field("graphifyVersion", &SourceState::graphifyVersion),
      json::field("schemaVersion", &SourceState::schemaVersion),
      json::field("sourceUntouched", &SourceState::sourceUntouched));
  return r;
}

// merged stays an optional: a marker without it, or with null, has no merged state, which differs
// from a merged state whose fields are empty.
const json::Record<Marker>& Marker::json_record() {
  static const auto r = json::record<Marker>("Marker", json::field("enabled", &Marker::enabled).defaulted(),
                                             json::field("sources", &Marker::sources).defaulted(),
                                             json::field("merged", &Marker::merged));
  return r;
}

// An empty file gives an empty string, not none: inserting zero characters sets the fail bit on
// ss, which is not looked at. Binary mode keeps line endings as they are, so callers strip them.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// Never reports a failure. A missing file, broken JSON, a value that is not an object and a
// rejected record all give the defaults, so a caller cannot tell them apart.
Settings read_settings(const fs::path& h) {
  auto text = read_text(settings_path(h));
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return {};
  auto s = json::from_value<Settings>(*v);
  return s ? *s : Settings{};
}

Result<void> write_settings(const fs::path& h, const Settings& s) {
  return write_atomic(settings_path(h), json::write_pretty(json::to_value(s)));
}

// Not recursive, and neither read_marker nor write_marker takes it. A caller holds it from the
// read to the write; without that, two threads could read the same marker and the later write
// would drop the earlier change.
std::mutex& marker_lock() {
  static std::mutex m;
  return m;
}

Result<std::optional<Marker>> read_marker(const fs::path& h, std::string_view app) {
  auto dir = app_dir(h, app);
  if (!dir) return std::unexpected(to_error(dir.error()));
  const fs::path p = *dir / "graphify.json";
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) {
    // A missing file may show up in ec or just in the file type, and both count as no marker.
    // Other errors, such as a denied folder, are passed on so that they are not mistaken for an
    // application without a marker.
    if (!ec || ec == std::errc::no_such_file_or_directory) return std::optional<Marker>{};
    return std::unexpected(to_error(p.string() + ": " + home_os_error(ec)));
  }
  // Tested on the status already in hand, so a folder in the marker's place is a failure with a
  // fixed text instead of depending on how a stream treats a directory.
  if (fs::is_directory(st)) return std::unexpected(to_error(p.string() + ": Is a directory (os error 21)"));
  auto text = read_text(p);
  if (!text) return std::unexpected(to_error(p.string() + ": " + home_os_error(std::error_code(errno, std::generic_category()))));
  auto v = json::parse(*text);
  // Unparsable content is treated like an absent marker, so a caller that goes on to write
  // replaces it.
  if (!v || !v->is_object()) return std::optional<Marker>{};
  auto m = json::from_value<Marker>(*v);
  if (!m) return std::optional<Marker>{};
  return std::optional<Marker>(std::move(*m));
}

Result<void> write_marker(const fs::path& h, std::string_view app, const Marker& m) {
  auto dir = app_dir(h, app);
  if (!dir) return std::unexpected(to_error(dir.error()));
  return write_atomic(*dir / "graphify.json", json::write_pretty(json::to_value(m)));
}

// ------------------------------------------------------------------ keys and commits

std::string source_key(const SourceRef& s) {
  const auto clean = [](std::string_view id) {
    std::string out(id);
    for (char& c : out) {
      const auto u = static_cast<unsigned char>(c);
      // The cast keeps isalnum away from negative char values, and the 0x80 test turns each byte
      // of a multibyte character into its own "_". No "/" or "." survives, so the key stays one
      // path segment.
      if (!(u < 0x80 && std::isalnum(u)) && c != '-') c = '_';
    }
    return out;
  };
  // The project id wins over the source id, and the path is hashed when neither is set. The
  // prefixes keep the three kinds apart even when the ids are equal.
  if (s.projectId) return "p-" + clean(*s.projectId);
  if (s.sourceId) return "s-" + clean(*s.sourceId);
  return "h-" + graph_util::sha256_hex(s.path).substr(0, 10);
}

std::optional<std::string> head_commit(const fs::path& folder) {
  auto head = read_text(folder / ".git" / "HEAD");
  if (!head) return std::nullopt;
  const std::string t = home_trim(*head);
  // HEAD holds either "ref: <name>" or, when detached, the commit itself, which is returned at the
  // end. The five characters skipped are "ref: ".
  if (t.size() >= 5 && t.starts_with("ref: ")) {
    const std::string ref = t.substr(5);
    // The loose file is tried first because git leaves an old value in packed-refs after a ref
    // moves.
    if (auto direct = read_text(folder / ".git" / ref)) return home_trim(*direct);
    auto packed = read_text(folder / ".git" / "packed-refs");
    if (!packed) return std::nullopt;
    std::istringstream lines(*packed);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // What precedes the ref name is the commit and a space: for "3333 refs/heads/main" the 15
      // characters of the ref are cut and "3333 " is trimmed to "3333".
      if (line.size() >= ref.size() && line.ends_with(ref)) return home_trim(line.substr(0, line.size() - ref.size()));
    }
    return std::nullopt;
  }
  return t;
}

std::string freshness(const fs::path& folder, const std::optional<std::string>& commit) {
  auto now = head_commit(folder);
  // No recorded commit and an unreadable HEAD both end here, so "stale" means two known commits
  // that differ. The comparison is on the whole text, so a shortened hash does not match.
  if (!now || !commit) return "unknown";
  return *now == *commit ? "fresh" : "stale";
}

// ------------------------------------------------------------------ whole-file write

Result<void> write_atomic(const fs::path& path, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(to_error(path.parent_path().string() + ": " + home_os_error(ec)));
  }
  fs::path tmp = path;
  // The pid separates processes and the counter separates calls within one, so concurrent writers
  // do not share a temporary. It sits beside the target, because a rename works within one file
  // system. For settings.json, pid 4242 and the first call it is settings.tmp4242-0.
  tmp.replace_extension("tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  auto done = paths::replace_via(tmp, path, bytes, 0644);
  if (!done) {
    const auto& e = done.error();
    // Names the file the failing step was working on: the target if the replacement failed, the
    // temporary for earlier steps.
    const fs::path& where = e.step == filesys::ReplaceError::Step::Replace ? path : tmp;
    return std::unexpected(to_error(where.string() + ": " + filesys::os_error(e.error)));
  }
  return {};
}

// ------------------------------------------------------------------ listings

std::vector<std::pair<std::string, Marker>> list_applications(const fs::path& h) {
  std::vector<std::pair<std::string, Marker>> out;
  std::error_code ec;
  fs::directory_iterator it(h, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (is_reserved(name)) continue;
    std::error_code e2;
    // read_marker gives none both for an absent file and for a broken one. This test separates
    // them: a folder without the file is left out, while one with a broken file is listed with a
    // default Marker.
    if (!fs::exists(it->path() / "graphify.json", e2)) continue;
    auto m = read_marker(h, name);
    if (!m) continue;
    out.emplace_back(name, m->value_or(Marker{}));
  }
  // Directory order is unspecified, so the names are sorted by their bytes.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Result<ResolvedGraph> resolve_graph(const fs::path& h, std::string_view app,
                                                 const std::optional<std::string>& scope) {
  std::error_code ec;
  // An empty scope counts as no scope. A named one is checked on disk alone, without the marker,
  // and does not fall back to another graph.
  if (scope && !scope->empty()) {
    auto dir = view_dir(h, app, *scope);
    if (!dir) return std::unexpected(to_error(dir.error()));
    if (!fs::exists(*dir / "graph.json", ec)) {
      return std::unexpected(to_error("there is no Graphify graph for '" + *scope + "' yet: build it first"));
    }
    return ResolvedGraph{*scope, *dir, *dir / "graph.json"};
  }
  auto dir = app_dir(h, app);
  if (!dir) return std::unexpected(to_error(dir.error()));
  if (fs::exists(*dir / "merged" / "graph.json", ec)) {
    return ResolvedGraph{"merged", *dir / "merged", *dir / "merged" / "graph.json"};
  }
  auto m = read_marker(h, app);
  if (!m) return std::unexpected(to_error(m.error()));
  std::optional<ResolvedGraph> best;
  std::uintmax_t best_size = 0;
  if (*m) {
    for (const auto& [key, st] : (*m)->sources) {
      // A source with no recorded build is passed over even if its folder holds a graph.json.
      if (!st.lastBuild) continue;
      auto vd = view_dir(h, app, key);
      if (!vd) continue;
      const fs::path g = *vd / "graph.json";
      if (!fs::exists(g, ec)) continue;
      auto size = fs::file_size(g, ec);
      if (ec) size = 0;
      // Strictly larger, so on a tie the first key in map order stays. The !best test lets a graph
      // of size 0, or of unreadable size, still be chosen when it comes first.
      if (!best || size > best_size) best = ResolvedGraph{key, *vd, g}, best_size = size;
    }
  }
  if (!best) return std::unexpected(to_error(std::string("there is no Graphify graph for this application yet: build it first")));
  return *best;
}

Result<json::Array> list_views(const fs::path& h, std::string_view app) {
  auto m = read_marker(h, app);
  if (!m) return std::unexpected(to_error(m.error()));
  json::Array out;
  // Adds one entry, or nothing if the key is no valid folder name or graph.json is absent. st may
  // be null, and the counts are then null rather than 0, so unknown is not shown as empty.
  const auto view = [&](const std::string& key, const std::string& label, const SourceState* st) {
    auto dir = view_dir(h, app, key);
    if (!dir) return;
    std::error_code ec;
    if (!fs::exists(*dir / "graph.json", ec)) return;
    json::Object o;
    o.push_back("key", key);
    o.push_back("label", label);
    const auto count = [&](const std::optional<std::uint64_t>& n) -> json::Value {
      if (n) return json::Value(*n);
      return json::Value();
    };
    o.push_back("nodes", st ? count(st->nodes) : json::Value());
    o.push_back("edges", st ? count(st->edges) : json::Value());
    o.push_back("communities", st ? count(st->communities) : json::Value());
    o.push_back("hasPage", fs::exists(*dir / "graph.html", ec));
    o.push_back("hasReport", fs::exists(*dir / "GRAPH_REPORT.md", ec));
    o.push_back("hasWiki", fs::is_directory(*dir / "wiki", ec));
    o.push_back("hasTree", fs::exists(*dir / "GRAPH_TREE.html", ec));
    o.push_back("hasCallflow", fs::exists(*dir / "callflow.html", ec));
    out.push_back(json::Value(std::move(o)));
  };
  // Points into m, which outlives the calls below. The merged view is tried even without this
  // state, since its graph may exist on disk unrecorded.
  const SourceState* merged = (*m && (*m)->merged) ? &*(*m)->merged : nullptr;
  view("merged", "merged", merged);
  if (*m) {
    for (const auto& [key, st] : (*m)->sources) view(key, st.path.empty() ? key : st.path, &st);
  }
  return out;
}

// ------------------------------------------------------------------ pointer files

Result<std::size_t> write_project_pointers(const fs::path& h, std::string_view app,
                                                        const std::vector<std::string>& projects) {
  auto g = resolve_graph(h, app, std::nullopt);
  // Any failure to resolve a graph, an invalid application id included, counts as no pointers
  // written.
  if (!g) return std::size_t{0};
  auto dir = app_dir(h, app);
  if (!dir) return std::unexpected(to_error(dir.error()));
  json::Object o;
  o.push_back("application", std::string(app));
  o.push_back("scope", g->scope);
  o.push_back("graph", g->graph.string());
  o.push_back("bin", venv_program(h, "graphify-mcp").string());
  o.push_back("home", (h / "home").string());
  o.push_back("log", (*dir / "queries.log").string());
  const std::string bytes = json::write_pretty(json::Value(std::move(o)));
  std::vector<fs::path> folders{h / "by-project"};
  if (!env::given("REZ_GRAPHIFY_HOME")) {
    const fs::path def = paths::home_dir() / ".local/share";
    // When the home came from an XDG_DATA_HOME other than ~/.local/share, a second copy of each
    // pointer goes under the default location. Normalising makes spellings such as "a/../b" and
    // "b" compare equal.
    if (auto x = env::given("XDG_DATA_HOME"); x && fs::path(*x).lexically_normal() != def.lexically_normal()) {
      folders.push_back(def / "rez-zevireru" / "graphify" / "by-project");
    }
  }
  std::size_t count = 0;
  for (const auto& id : projects) {
    if (plain_name_failure("project", id)) continue;
    for (const auto& f : folders) {
      // Stops at the first failed write; pointers already written stay. The count goes by project
      // id, not by file, so two folders still add one.
      if (auto w = write_atomic(f / (id + ".json"), bytes); !w) return std::unexpected(to_error(w.error()));
    }
    ++count;
  }
  return count;
}

// Ownership is read from the "application" value in the file, not from its name, which is a
// project id. Files that cannot be read or parsed, or whose value is not a string, are left alone,
// and failed removals are ignored.
void remove_project_pointers(const fs::path& h, std::string_view app) {
  std::error_code ec;
  fs::directory_iterator it(h / "by-project", ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    auto text = read_text(it->path());
    if (!text) continue;
    auto v = json::parse(*text);
    if (!v || !v->is_object()) continue;
    const json::Value* a = v->as_object().find("application");
    if (a && a->is_string() && a->as_string() == app) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

std::optional<BuildMode> parse_mode(std::string_view text) {
  if (text == "build" || text == "rebuild" || text == "code-only") return BuildMode::Build;
  if (text == "update") return BuildMode::Update;
  if (text == "semantic") return BuildMode::Semantic;
  return std::nullopt;
}

// Each word returned is one parse_mode accepts for the same mode, so a stored word reads back.
// "build" and "rebuild" both come out as "code-only".
std::string_view mode_word(BuildMode mode) {
  switch (mode) {
    case BuildMode::Update: return "update";
    case BuildMode::Semantic: return "semantic";
    case BuildMode::Build: break;
  }
  return "code-only";
}

}  // namespace rez::graphify
