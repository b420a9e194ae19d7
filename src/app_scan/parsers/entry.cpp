// The parse entry: path normalisation, the kind of a file, dispatch to the
// kind's reader with every exception turned into a failure record, and the
// plain configuration files (TOML, JSON, YAML, OpenAPI documents).
#include <algorithm>
#include <exception>

#include "app_scan/parsers/internal.hpp"
#include "app_scan/yaml/yaml.hpp"
#include "base/json/relaxed.hpp"
#include "base/text/text.hpp"

namespace rez::parsers {

namespace {

// The size check must come first: without it the subtraction would wrap for a short name and
// substr would throw.
bool entry_ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
// A string shorter than the prefix needs no check, because substr clamps the length and the
// comparison then fails.
bool entry_starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Removes repeated prefixes, so "././a.sql" becomes "a.sql". The result is a view into the
// caller's string and must not outlive it.
std::string_view entry_strip_dot_slash(std::string_view p) {
  while (entry_starts_with(p, "./")) p.remove_prefix(2);
  return p;
}

constexpr std::string_view kEntryMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

// Compares exactly, so callers lower-case the key first. Both OpenAPI readers use it to tell
// operations from other keys under a path, such as "parameters".
bool entry_is_method(std::string_view m) {
  return std::find(std::begin(kEntryMethods), std::end(kEntryMethods), m) != std::end(kEntryMethods);
}

// Orders endpoints by first line and puts those without a line at the end. The sort is stable, so
// endpoints on the same line, as in a one-line JSON file, keep the order in which they were
// collected.
void entry_sort_by_line(std::vector<OpenApiEndpoint>& v) {
  std::stable_sort(v.begin(), v.end(), [](const OpenApiEndpoint& a, const OpenApiEndpoint& b) {
    if (!a.lines) return false;
    if (!b.lines) return true;
    return a.lines->first < b.lines->first;
  });
}

// The JSON value carries no positions, so line numbers are recovered by searching the source text
// for the quoted keys. The YAML reader has them on its entries and needs no search.
ParsedFile entry_openapi_json(const json::Value& root, std::string_view text) {
  std::string version;
  if (const auto* v = root.find("openapi"); v && v->is_string()) version = v->as_string();
  else if (const auto* s = root.find("swagger"); s && s->is_string()) version = s->as_string();
  std::optional<std::string> title;
  if (const auto* info = root.find("info"))
    if (const auto* t = info->find("title"); t && t->is_string()) title = clip(t->as_string(), 120);
  std::vector<std::string> lines = split_lines(text);
  std::vector<OpenApiEndpoint> endpoints;
  if (const auto* paths = root.find("paths"); paths && paths->is_object()) {
    for (const auto& [path, ops] : paths->as_object()) {
      if (!ops.is_object()) continue;
      for (const auto& [key, op] : ops.as_object()) {
        // The lower-cased copy is for matching and for the record; the key itself is kept as
        // written for the line search below.
        std::string method = text::to_lower(key);
        if (!entry_is_method(method)) continue;
        OpenApiEndpoint e;
        e.path = path;
        e.method = method;
        // The operationId stands in only when there is no summary; with neither, the text stays
        // empty and the description names just the method and path.
        if (auto s = json_str_field(&op, "summary")) e.summary = *s;
        else if (auto id = json_str_field(&op, "operationId")) e.summary = *id;
        if (const auto* tags = op.find("tags"); tags && tags->is_array())
          for (const auto& t : tags->as_array())
            if (t.is_string()) e.tags.push_back(t.as_string());
        if (auto pl = find_line_from(lines, 0, "\"" + path + "\""))
          if (auto ol = find_line_from(lines, *pl, "\"" + key + "\"")) e.lines = Lines{*ol + 1, *ol + 1};
        endpoints.push_back(std::move(e));
      }
    }
  }
  entry_sort_by_line(endpoints);
  std::vector<OpenApiSchema> schemas;
  const json::Value* comps = root.find("components");
  const json::Value* sch = comps ? comps->find("schemas") : nullptr;
  // OpenAPI 3 keeps schemas under components, Swagger 2 under a top-level "definitions". The
  // fallback also applies when components.schemas exists but is not an object.
  if (!sch || !sch->is_object()) sch = root.find("definitions");
  if (sch && sch->is_object()) {
    for (const auto& [name, _] : sch->as_object()) {
      OpenApiSchema s{name, std::nullopt};
      if (auto l = find_line_from(lines, 0, "\"" + name + "\"")) s.lines = Lines{*l + 1, *l + 1};
      schemas.push_back(std::move(s));
    }
    // Same order as for the endpoints: by line, with schemas that were not found in the text last.
    std::stable_sort(schemas.begin(), schemas.end(), [](const OpenApiSchema& a, const OpenApiSchema& b) {
      if (!a.lines) return false;
      if (!b.lines) return true;
      return a.lines->first < b.lines->first;
    });
  }
  return openapi_record(version, title, endpoints, schemas);
}

Lines entry_range(const yaml::Entry& e) { return Lines{e.line, std::max(e.line, e.end_line)}; }

// Builds the same record as the JSON reader, but takes line ranges from the parsed entries, so an
// endpoint spans its whole operation. Nothing is sorted here: endpoints and schemas follow the
// order of the parsed entries.
ParsedFile entry_openapi_yaml(const yaml::Value& root) {
  std::string version;
  if (const auto* v = yaml::lookup(root, "openapi"); v && v->is_scalar()) version = v->text;
  else if (const auto* s = yaml::lookup(root, "swagger"); s && s->is_scalar()) version = s->text;
  std::optional<std::string> title;
  if (const auto* t = yaml::lookup(yaml::lookup(root, "info"), "title"); t && t->is_scalar()) title = clip(t->text, 120);
  std::vector<OpenApiEndpoint> endpoints;
  if (const auto* paths = yaml::lookup(root, "paths"); paths && paths->is_mapping()) {
    for (const auto& pe : paths->entries) {
      // Keys that do not start with "/" are not paths, for example "x-" extension keys.
      if (!entry_starts_with(pe.key, "/") || !pe.value.is_mapping()) continue;
      for (const auto& oe : pe.value.entries) {
        std::string method = text::to_lower(oe.key);
        if (!entry_is_method(method)) continue;
        OpenApiEndpoint e;
        e.path = pe.key;
        e.method = method;
        e.lines = entry_range(oe);
        if (const auto* s = yaml::lookup(oe.value, "summary"); s && s->is_scalar()) e.summary = s->text;
        else if (const auto* id = yaml::lookup(oe.value, "operationId"); id && id->is_scalar()) e.summary = id->text;
        if (const auto* tags = yaml::lookup(oe.value, "tags"); tags && tags->is_sequence()) e.tags = yaml::strings(tags);
        endpoints.push_back(std::move(e));
      }
    }
  }
  std::vector<OpenApiSchema> schemas;
  const yaml::Value* sch = yaml::lookup(yaml::lookup(root, "components"), "schemas");
  if (!sch || !sch->is_mapping()) sch = yaml::lookup(root, "definitions");
  if (sch && sch->is_mapping())
    for (const auto& se : sch->entries) schemas.push_back(OpenApiSchema{se.key, entry_range(se)});
  return openapi_record(version, title, endpoints, schemas);
}

// The failure branch also covers text that read_toml_bounded refuses for its size or nesting, not
// just bad syntax.
ParsedFile entry_plain_toml(std::string_view text) {
  auto v = read_toml_bounded(text);
  if (!v) return failure_record("config", "toml", "TOML file", "it is not valid TOML");
  auto b = new_builder("config", "toml");
  return finish(std::move(b), top_level_keys_sentence("TOML", toml_table_keys(&*v)));
}

// The top-level value picks the sentence: an array is counted, a scalar is only mentioned, and an
// object has its keys listed.
ParsedFile entry_plain_json(std::string_view text) {
  auto v = json::parse_relaxed(text);
  if (!v) return failure_record("config", "json", "JSON file", "it is not valid JSON");
  auto b = new_builder("config", "json");
  if (v->is_array()) return finish(std::move(b), "JSON array of " + count_phrase(v->as_array().size()) + ".");
  if (!v->is_object()) return finish(std::move(b), "JSON file holding a single value.");
  // Content decides here, not the file name: any JSON object with one of these keys becomes a
  // "service" record from openapi_record, and the builder made above is dropped.
  if (v->find("openapi") || v->find("swagger")) return entry_openapi_json(*v, text);
  return finish(std::move(b), top_level_keys_sentence("JSON", object_keys_sorted(&*v)));
}

ParsedFile entry_plain_yaml(std::string_view text) {
  auto v = yaml::parse(text);
  if (!v) return failure_record("config", "yaml", "YAML file", "it is not a mapping or a list");
  // The mapping test comes first because only a mapping can hold these keys; a list goes on to the
  // count below.
  if (v->is_mapping() && (yaml::lookup(*v, "openapi") || yaml::lookup(*v, "swagger"))) return entry_openapi_yaml(*v);
  auto b = new_builder("config", "yaml");
  if (v->is_sequence()) return finish(std::move(b), "YAML list of " + count_phrase(v->items.size()) + ".");
  return finish(std::move(b), top_level_keys_sentence("YAML", yaml::strings(&*v)));
}

}  // namespace

std::string normalise_path(std::string_view path) {
  std::string p(path);
  // Slashes are converted before the prefix is stripped, so that ".\src\a.sql" also loses its
  // start and becomes "src/a.sql".
  std::replace(p.begin(), p.end(), '\\', '/');
  return std::string(entry_strip_dot_slash(p));
}

// Looks at the path alone, never at the content, and ignores case. The first matching test wins,
// so exact names and folders stand before the general extensions: moving the extension tests up
// would turn package.json into plain "json" and a workflow into plain "yaml".
std::optional<std::string> detect_kind(std::string_view raw) {
  std::string lowered = text::to_lower(normalise_path(raw));
  std::string_view path = entry_strip_dot_slash(lowered);
  // Trailing slashes are dropped only to find the last name: "a/b.sql/" still yields "b.sql".
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::size_t sl = trimmed.rfind('/');
  std::string_view name = sl == std::string_view::npos ? trimmed : trimmed.substr(sl + 1);
  std::size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  // A dot in first place starts a hidden name and not an extension, so ".env" has the stem ".env"
  // and no extension. Otherwise the last dot splits: "compose.prod.yml" gives "compose.prod" and
  // "yml".
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  std::size_t chars = text::char_count(name);
  bool yml = ext == "yml" || ext == "yaml";
  // Lock files are turned away before the extension tests, which would otherwise read
  // pnpm-lock.yaml as YAML and package-lock.json as JSON.
  if (name == "bun.lockb" || name == "composer.lock" || name == "pnpm-lock.yaml" || name == "package-lock.json" ||
      name == "npm-shrinkwrap.json")
    return std::nullopt;
  // The first test finds the folder at the project root, the second one below another folder, as
  // in "app/.github/workflows/ci.yml".
  if (yml && (entry_starts_with(path, ".github/workflows/") || path.find("/.github/workflows/") != std::string_view::npos))
    return "github-workflow";
  if (name == ".gitlab-ci.yml" || name == ".gitlab-ci.yaml") return "gitlab-ci";
  if (name == "cargo.toml") return "cargo-toml";
  if (name == "package.json") return "package-json";
  if (name == "wrangler.toml" || name == "wrangler.json" || name == "wrangler.jsonc") return "wrangler";
  if (name == "makefile" || name == "gnumakefile") return "makefile";
  // Takes "api.dockerfile" and "dockerfile.dev" as well. Standing before the extensions, it also
  // claims a name like "dockerfile.sql".
  if (name == "dockerfile" || entry_ends_with(name, ".dockerfile") || entry_starts_with(name, "dockerfile."))
    return "dockerfile";
  if (yml) {
    for (std::string_view base : {std::string_view("compose"), std::string_view("docker-compose")}) {
      if (stem == base) return "compose";
      // A longer stem counts only if a separator follows the base: "compose-dev.yml" is a compose
      // file, while "composer.yml" has an "r" there and ends up as plain "yaml".
      if (stem.size() > base.size() && entry_starts_with(stem, base)) {
        char next = stem[base.size()];
        if (next == '.' || next == '-' || next == '_') return "compose";
      }
    }
  }
  if (chars >= 3 && entry_ends_with(name, ".mk")) return "makefile";
  // Variants such as ".env.local" and "prod.env" count too, but names like ".env.d.ts" are
  // TypeScript sources and are left out.
  if (name == ".env" || (entry_starts_with(name, ".env.") && !entry_ends_with(name, ".ts")) ||
      (chars >= 4 && entry_ends_with(name, ".env")))
    return "env";
  if ((stem == "openapi" || stem == "swagger") && (ext == "json" || yml)) return "openapi";
  if (ext == "md" || ext == "mdx") return "markdown";
  if (ext == "json" || ext == "jsonc") return "json";
  if (yml) return "yaml";
  if (ext == "toml") return "toml";
  if (ext == "sql") return "sql";
  if (ext == "tf") return "terraform";
  if (ext == "graphql" || ext == "gql") return "graphql";
  if (ext == "proto") return "protobuf";
  if (ext == "sh" || ext == "bash" || ext == "zsh") return "shell";
  return std::nullopt;
}

// Gives guarded_parse the category for a failure record, when no reader has delivered one. Kinds
// not named here, such as "env" and "cargo-toml", fall to "config", so a new kind of another
// category needs its own line.
std::string category_of_kind(std::string_view k) {
  if (k == "sql" || k == "graphql" || k == "protobuf") return "schema";
  if (k == "shell") return "file";
  if (k == "compose" || k == "openapi" || k == "wrangler" || k == "dockerfile") return "service";
  if (k == "markdown") return "document";
  if (k == "makefile" || k == "gitlab-ci" || k == "github-workflow") return "pipeline";
  if (k == "terraform") return "resource";
  return "config";
}

// Chooses the format from the extension again, since the kind is not passed in. Whatever is
// neither TOML nor JSON is read as YAML.
ParsedFile read_plain_config(std::string_view path, std::string_view text) {
  std::string lower = text::to_lower(path);
  std::size_t chars = text::char_count(lower);
  if (chars >= 5 && entry_ends_with(lower, ".toml")) return entry_plain_toml(text);
  if (entry_ends_with(lower, ".json") || (chars >= 6 && entry_ends_with(lower, ".jsonc"))) return entry_plain_json(text);
  return entry_plain_yaml(text);
}

ParsedFile parse_source(std::string_view path, std::string_view kind, std::string_view text) {
  if (kind == "sql") return read_sql(path, text);
  if (kind == "env") return read_env(path, text);
  if (kind == "shell") return read_shell(path, text);
  if (kind == "compose") return read_compose(path, text);
  if (kind == "graphql") return read_graphql(path, text);
  if (kind == "markdown") return read_markdown(path, text);
  if (kind == "wrangler") return read_wrangler(path, text);
  if (kind == "protobuf") return read_protobuf(path, text);
  if (kind == "makefile") return read_makefile(path, text);
  if (kind == "terraform") return read_terraform(path, text);
  if (kind == "gitlab-ci") return read_gitlab_ci(path, text);
  if (kind == "cargo-toml") return read_cargo_toml(path, text);
  if (kind == "dockerfile") return read_dockerfile(path, text);
  if (kind == "package-json") return read_package_json(path, text);
  if (kind == "github-workflow") return read_github_workflow(path, text);
  // The kinds "toml", "json", "yaml" and "openapi" have no branch above and end here. A file of
  // kind "openapi" therefore becomes an API record only if its content has an "openapi" or
  // "swagger" key.
  return read_plain_config(path, text);
}

// The reader gets the normalised path in its original case; only detect_kind works on a
// lower-cased copy. A file without a kind still yields a record, with an empty parser field.
ParsedFile parse_file(std::string_view path, std::string_view text) {
  std::string normal = normalise_path(path);
  auto kind = detect_kind(normal);
  if (!kind) {
    ParsedFile f;
    f.summary = "No parser applies to this file.";
    f.category = "file";
    return f;
  }
  // The lambda captures locals by reference, which holds because guarded_parse runs it before
  // returning.
  return guarded_parse(*kind, [&] { return parse_source(normal, *kind, text); });
}

// A reader that throws loses what it had gathered so far: its builder goes with the unwinding, and
// the caller gets a fresh failure record.
ParsedFile guarded_parse(std::string_view kind, const std::function<ParsedFile()>& run) {
  try {
    return run();
  } catch (...) {
    return failure_record(category_of_kind(kind), kind, "file", "the parser stopped on unexpected input");
  }
}

// Shared last step of the JSON and YAML readers, so both formats give the same ids, descriptions
// and edges.
ParsedFile openapi_record(std::string_view version, std::optional<std::string> title,
                          const std::vector<OpenApiEndpoint>& endpoints, const std::vector<OpenApiSchema>& schemas) {
  auto b = new_builder("service", "openapi");
  for (const auto& e : endpoints) {
    const std::string method = text::ascii_upper(e.method);
    // The id holds the full path, so long paths that differ only after 120 characters stay apart;
    // the clipped form is for the description.
    const std::string id = method + " " + e.path;
    // The operation's whole text without its closing full stops.
    std::string first(text::trim(e.summary));
    while (!first.empty() && first.back() == '.') first.pop_back();
    const std::string shown = method + " " + clip(e.path, 120);
    std::string desc = first.empty() ? "API endpoint " + shown + "." : "API endpoint " + shown + ": " + clip(first, 120) + ".";
    std::vector<std::string> tags{e.method};
    tags.insert(tags.end(), e.tags.begin(), e.tags.end());
    // The edge starts at the file itself and uses the id that add_item returns, not the one asked
    // for. An item that was not added gets no edge.
    if (auto got = add_item(b, "endpoint", id, id, e.lines, std::move(desc), tags))
      add_edge(b, std::nullopt, *got, "serves");
  }
  for (const auto& s : schemas) {
    const std::string name = clip(s.name, 120);
    add_item(b, "schema", name, name, s.lines, "API schema " + name + ".", {"schema"});
  }
  // A version starting with "2" is named Swagger; anything else, an empty version included, is
  // named OpenAPI.
  std::string summary = version.substr(0, 1) == "2" ? "Swagger" : "OpenAPI";
  summary += " ";
  summary += version;
  // Removes the space left behind by an empty version. Version "3.0.1", title "Shop", two
  // endpoints and one schema give: OpenAPI 3.0.1 API "Shop" with 2 endpoints and 1 schema.
  summary.resize(text::trim_end(summary).size());
  summary += " API";
  if (title && !title->empty()) summary += " \"" + *title + "\"";
  summary += " with " + counted(endpoints.size(), "endpoint", "endpoints") + " and " +
             counted(schemas.size(), "schema", "schemas") + ".";
  return finish(std::move(b), std::move(summary));
}

}  // namespace rez::parsers
