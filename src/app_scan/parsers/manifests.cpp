// Package manifests: npm's package.json and Rust's Cargo.toml (name,
// dependencies, scripts, workspace members).
#include "app_scan/parsers/internal.hpp"
#include "base/json/relaxed.hpp"

namespace rez::parsers {

// The path is not needed, as nothing here refers to other files. Invalid JSON and a valid value
// that is not an object fail with different reasons.
ParsedFile read_package_json(std::string_view, std::string_view text) {
  auto v = json::parse_relaxed(text);
  if (!v) return failure_record("config", "package-json", "package.json", "it is not valid JSON");
  if (!v->is_object()) return failure_record("config", "package-json", "package.json", "it is not a JSON object");
  auto b = new_builder("config", "package-json");
  if (auto n = json_str_field(&*v, "name")) b.file.declared_name = clip(*n, 120);
  // Both groups go into one dependency list, and other groups are not read.
  for (std::string_view group : {"dependencies", "devDependencies"})
    for (const auto& k : object_keys_sorted(v->find(group))) add_dependency(b, k);
  for (const auto& k : object_keys_sorted(v->find("scripts"))) add_command(b, k);
  // The counts come from the finished lists, not from the manifest, so they match what the record
  // holds. Two dependencies and one script in "shop" give "npm package shop with 2 dependencies
  // and 1 script."
  std::string summary = "npm package " + b.file.declared_name.value_or("(unnamed)") + " with " +
                        counted(b.file.dependencies.size(), "dependency", "dependencies") + " and " +
                        counted(b.file.commands.size(), "script", "scripts") + ".";
  return finish(std::move(b), std::move(summary));
}

ParsedFile read_cargo_toml(std::string_view path, std::string_view text) {
  auto v = read_toml_bounded(text);
  if (!v) return failure_record("config", "cargo-toml", "Cargo.toml", "it is not valid TOML");
  auto b = new_builder("config", "cargo-toml");
  std::string folder = before_last_slash(path);
  const json::Value* package = v->find("package");
  if (auto n = json_str_field(package, "name")) b.file.declared_name = clip(*n, 120);
  const json::Value* workspace = v->find("workspace");
  // Absent tables enter the list as null pointers. The others point into v, which must stay alive
  // until the loop below is done.
  std::vector<const json::Value*> tables{v->find("dependencies"), v->find("dev-dependencies"),
                                         v->find("build-dependencies"), workspace ? workspace->find("dependencies") : nullptr};
  // Adds the dependencies of each platform table, such as those under target.'cfg(unix)'.
  if (const auto* target = v->find("target"); target && target->is_object())
    for (const auto& [_, t] : target->as_object()) tables.push_back(t.find("dependencies"));
  for (const auto* t : tables)
    for (const auto& k : toml_table_keys(t)) add_dependency(b, k);
  std::size_t members = 0;
  if (const auto* m = workspace ? workspace->find("members") : nullptr; m && m->is_array()) {
    for (const auto& el : m->as_array()) {
      if (!el.is_string()) continue;
      add_reference(b, folder, el.as_string().substr(0, el.as_string().find('*')));
      ++members;
    }
  }
  std::string deps = counted(b.file.dependencies.size(), "dependency", "dependencies");
  // A manifest without a package name, such as one that only defines a workspace, gets the neutral
  // wording.
  std::string summary = b.file.declared_name ? "Rust crate " + *b.file.declared_name + " with " + deps : "Cargo manifest with " + deps;
  if (members > 0) summary += " and a workspace of " + counted(members, "member", "members");
  summary += ".";
  return finish(std::move(b), std::move(summary));
}

}  // namespace rez::parsers
