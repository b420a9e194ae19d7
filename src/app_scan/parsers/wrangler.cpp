// Cloudflare Worker configuration (wrangler.toml, wrangler.json, .jsonc):
// the Worker's name, entry script and assets, its bindings, routes, cron
// triggers and variables at the top level and in each environment.
#include <algorithm>

#include "app_scan/parsers/internal.hpp"
#include "base/json/relaxed.hpp"

namespace rez::parsers {

// Tells the table reader where it is. The prefix is empty at the top level and "staging/" for an
// environment named staging, which keeps equal binding names apart in the ids. The file_lines
// pointer is borrowed, must be set before use and must outlive the scope.
struct WranglerScope {
  std::string id_prefix;
  const std::vector<std::string>* file_lines = nullptr;
  std::optional<std::string> environment;
};

namespace {

// One row describes a binding whose entries sit directly under a top-level key. The kind goes into
// the item id and is also the first tag, by which the summary groups.
struct WranglerBindingKind {
  const char* kind;
  const char* label;
  const char* list_key;
  const char* binding_field;
  const char* resource_field;  // nullptr: none
};

// Rows are read in this order, which also sets the order of the groups in the summary. Durable
// Objects and queues are nested one level deeper and have their own code in read_wrangler_table.
constexpr WranglerBindingKind kWranglerBindingKinds[] = {
    {"d1", "D1 database", "d1_databases", "binding", "database_name"},
    {"kv", "KV namespace", "kv_namespaces", "binding", nullptr},
    {"r2", "R2 bucket", "r2_buckets", "binding", "bucket_name"},
    {"service", "Worker service", "services", "binding", "service"},
    {"vectorize", "Vectorize index", "vectorize", "binding", "index_name"},
    {"hyperdrive", "Hyperdrive", "hyperdrive", "binding", nullptr},
    {"analytics_engine", "Analytics Engine dataset", "analytics_engine_datasets", "binding", "dataset"},
    {"ai", "Workers AI", "ai", "binding", nullptr},
    {"browser", "Browser Rendering", "browser", "binding", nullptr},
};

// Searches from the top of the file for the value in double quotes and turns the 0-based index
// into a 1-based line. The same name in two environments therefore gets the same line, and a value
// written in single quotes gets none.
std::optional<Lines> wrangler_line_of(const WranglerScope& scope, const std::string& value) {
  if (auto l = find_line_from(*scope.file_lines, 0, "\"" + value + "\"")) return Lines{*l + 1, *l + 1};
  return std::nullopt;
}

// The kind must stay first because read_wrangler counts bindings by tags[0].
std::vector<std::string> wrangler_tags(const WranglerScope& scope, std::string first) {
  std::vector<std::string> tags{std::move(first)};
  if (scope.environment) tags.push_back("env:" + *scope.environment);
  return tags;
}

}  // namespace

void add_binding_node(StructureBuilder& b, const WranglerScope& scope, const std::string& kind, const std::string& name,
                      const std::string& label, const std::string& suffix) {
  // Gives ids such as "kv:CACHE" at the top level and "staging/kv:CACHE" in an environment.
  std::string id = scope.id_prefix + kind + ":" + name;
  std::string desc = "Cloudflare " + label + " binding " + clip(name, 100) + suffix + ".";
  if (auto got = add_item(b, "resource", id, id, wrangler_line_of(scope, name), desc, wrangler_tags(scope, kind)))
    add_edge(b, std::nullopt, *got, "depends_on");
}

// Reads one scope and is called for the top level and again for each environment. A value that is
// not an object adds nothing.
void read_wrangler_table(StructureBuilder& b, const WranglerScope& scope, const json::Value& table) {
  if (!table.is_object()) return;
  for (const auto& row : kWranglerBindingKinds) {
    for (const auto& el : object_list(table.find(row.list_key))) {
      auto name = json_str_field(&el, row.binding_field);
      // An entry without its binding field has no name to build an id from, so it is skipped.
      if (!name) continue;
      std::string suffix;
      // The resource name is optional detail: with it the description ends in text such as "
      // (bucket_name: media)", without it the binding is still listed.
      if (row.resource_field)
        if (auto res = json_str_field(&el, row.resource_field))
          suffix = std::string(" (") + row.resource_field + ": " + clip(*res, 80) + ")";
      add_binding_node(b, scope, row.kind, *name, row.label, suffix);
    }
  }
  if (const auto* dobj = table.find("durable_objects"); dobj && dobj->is_object()) {
    for (const auto& el : object_list(dobj->find("bindings"))) {
      auto name = json_str_field(&el, "name");
      if (!name) continue;
      auto cls = json_str_field(&el, "class_name");
      add_binding_node(b, scope, "durable_object", *name, "Durable Object", cls ? " (class " + clip(*cls, 80) + ")" : "");
    }
  }
  if (const auto* queues = table.find("queues"); queues && queues->is_object()) {
    for (const auto& el : object_list(queues->find("producers"))) {
      auto binding = json_str_field(&el, "binding");
      if (!binding) continue;
      auto q = json_str_field(&el, "queue");
      add_binding_node(b, scope, "queue_producer", *binding, "queue producer", q ? " (queue " + clip(*q, 80) + ")" : "");
    }
    for (const auto& el : object_list(queues->find("consumers"))) {
      // Consumers are identified by their queue, as no binding name is read for them.
      auto q = json_str_field(&el, "queue");
      if (q) add_binding_node(b, scope, "queue_consumer", *q, "queue consumer", "");
    }
  }
  // The list under "routes" and the single "route" are merged so that both pass through the same
  // checks.
  std::vector<json::Value> routes = object_list(table.find("routes"));
  if (const auto* r = table.find("route")) routes.push_back(*r);
  for (const auto& r : routes) {
    std::string pattern;
    std::optional<std::string> zone;
    bool custom = false;
    if (r.is_string()) {
      pattern = r.as_string();
    } else if (r.is_object()) {
      auto p = json_str_field(&r, "pattern");
      if (!p) continue;
      pattern = *p;
      zone = json_str_field(&r, "zone_name");
      // Counts as custom when the field is a boolean true. The string "true" does not qualify.
      const auto* cd = r.find("custom_domain");
      custom = cd && cd->is_bool() && cd->as_bool();
    } else {
      continue;
    }
    // The id carries the scope prefix, while the title passed below is the bare pattern.
    std::string id = scope.id_prefix + "route:" + pattern;
    std::string desc = "Worker route " + clip(pattern, 120);
    if (custom) desc += " (custom domain)";
    if (zone) desc += " on zone " + clip(*zone, 80);
    desc += ".";
    if (auto got = add_item(b, "endpoint", id, pattern, wrangler_line_of(scope, pattern), desc, wrangler_tags(scope, "route")))
      add_edge(b, std::nullopt, *got, "serves");
  }
  if (const auto* trig = table.find("triggers"); trig && trig->is_object()) {
    if (const auto* crons = trig->find("crons"); crons && crons->is_array()) {
      for (const auto& c : crons->as_array()) {
        if (!c.is_string()) continue;
        const std::string& expr = c.as_string();
        std::string id = scope.id_prefix + "cron:" + expr;
        // Crons are tagged without the environment, so the prefix in the id is what tells scopes
        // apart. Their kind is "config", which keeps them out of the binding and route counts.
        if (auto got = add_item(b, "config", id, "cron " + expr, wrangler_line_of(scope, expr),
                                "Cron trigger " + clip(expr, 80) + ".", {"cron"}))
          add_edge(b, std::nullopt, *got, "configures");
      }
    }
  }
  // Variable names are passed without the scope prefix, and their values are not read.
  for (const auto& k : object_keys_sorted(table.find("vars"))) add_setting(b, k);
}

ParsedFile read_wrangler(std::string_view path, std::string_view text) {
  std::optional<json::Value> v;
  // The length test keeps the subtraction from wrapping on short paths. The match is
  // case-sensitive, and any other ending is read as relaxed JSON.
  if (path.size() >= 5 && path.substr(path.size() - 5) == ".toml") v = read_toml_bounded(text);
  else v = json::parse_relaxed(text);
  if (!v || !v->is_object()) return failure_record("service", "wrangler", "wrangler config", "it is not valid TOML or JSON");
  auto b = new_builder("service", "wrangler");
  std::vector<std::string> lines = split_lines(text);
  std::string folder = before_last_slash(path);
  if (auto n = json_str_field(&*v, "name")) b.file.declared_name = clip(*n, 120);
  // The scope holds a pointer to lines, which lives until this function returns.
  read_wrangler_table(b, WranglerScope{"", &lines, std::nullopt}, *v);
  std::vector<std::string> envs;
  const json::Value* env = v->find("env");
  // Each environment lists what its own table declares. Nothing is copied down from the top level.
  for (const auto& key : object_keys_sorted(env)) {
    envs.push_back(key);
    if (const auto* e = env->find(key)) read_wrangler_table(b, WranglerScope{key + "/", &lines, key}, *e);
  }
  if (auto main = json_str_field(&*v, "main")) add_reference(b, folder, *main);
  if (auto dir = json_str_field(v->find("assets"), "directory")) add_reference(b, folder, *dir);
  std::vector<std::pair<std::string, std::size_t>> groups;
  std::size_t total = 0, routes = 0;
  // Counting runs over the finished item list, so environments are included and a binding declared
  // in two of them counts twice.
  for (const auto& it : b.file.items) {
    if (it.kind == "endpoint") ++routes;
    if (it.kind != "resource") continue;
    ++total;
    std::string tag = it.tags.empty() ? std::string() : it.tags[0];
    // The linear search keeps groups in the order first seen. One D1 and two KV bindings read
    // "with 3 bindings (d1 x1, kv x2)".
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return p.first == tag; });
    if (g == groups.end()) groups.emplace_back(tag, 1);
    else ++g->second;
  }
  std::string summary = b.file.declared_name ? "Cloudflare Worker " + *b.file.declared_name : "Cloudflare Worker";
  summary += " with " + counted(total, "binding", "bindings");
  if (!groups.empty()) {
    summary += " (";
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (i) summary += ", ";
      summary += groups[i].first + " x" + std::to_string(groups[i].second);
    }
    summary += ")";
  }
  summary += " and " + counted(routes, "route", "routes");
  if (!envs.empty()) summary += ", environments " + join_limited(envs, 6);
  summary += ".";
  return finish(std::move(b), std::move(summary));
}

}  // namespace rez::parsers
