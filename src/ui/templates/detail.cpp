/*
 * Builds JSON views of a template's files: the bundle a new project starts from, the detail page
 * and the text export. read_bundle loads bundle.json, fills in its tokens and repairs the parts
 * that must exist. detail calls it with a sample name and reduces the result to counts and lists,
 * unless the template's files have no place to be read from. export_template works on its own and
 * keeps a running byte total. The functions share no state, and a failure comes back as a
 * TemplateError instead of a partial result.
 */
#include "ui/templates/detail.hpp"

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "ui/templates/tokens.hpp"

namespace rez::templates {

namespace {

std::vector<std::string> strings_at(const json::Value* v) {
  std::vector<std::string> out;
  // A null pointer is accepted, so a caller can pass the result of find() straight in. Entries
  // that are not strings are left out without an error.
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

}  // namespace

Result<json::Value, TemplateError> read_bundle(const CatalogueEntry& e, std::string_view name, std::string_view title) {
  const std::string& id = e.manifest.id;
  auto text = read_text(e.files, "bundle.json");
  if (!text) return std::unexpected(TemplateError::of("template '" + id + "' has no bundle.json"));
  // Tokens are filled before parsing, so the title has to be escaped first: a title holding a
  // double quote would otherwise end the JSON string it lands in.
  auto doc = json::parse(fill_tokens(*text, name, json_escape_inner(title)));
  if (!doc) return std::unexpected(TemplateError::of("template '" + id + "' bundle.json: " + doc.error().text()));
  if (!doc->is_object()) return std::unexpected(TemplateError::of("template '" + id + "' bundle.json: the bundle must be a JSON object"));
  json::Object& b = doc->as_object();
  json::Value* files = b.find("files");
  if (!files || !files->is_array()) files = &b.set("files", json::Array{});
  for (const auto& [path, bytes] : list_files(e.files, "artifacts")) {
    // JSON text has to be valid UTF-8, so binary artifacts are left out.
    if (!text::valid_utf8(bytes)) continue;
    // The title goes in unescaped here, because it becomes part of a JSON value and not of JSON
    // source.
    files->as_array().push_back(json::Object{{"path", path}, {"text", fill_tokens(bytes, name, title)}});
  }
  json::Value* project = b.find("project");
  if (!project || !project->is_object()) project = &b.set("project", json::Object{});
  json::Value* meta = project->as_object().find("meta");
  if (!meta || !meta->is_object()) meta = &project->as_object().set("meta", json::Object{});
  // The caller's name and title replace whatever id and title the bundle carried.
  meta->as_object().set("id", std::string(name));
  meta->as_object().set("title", std::string(title));
  b.set("exportedAt", time::now_rfc3339());
  return std::move(*doc);
}

Result<json::Value, TemplateError> detail(const CatalogueEntry& e) {
  const Manifest& m = e.manifest;
  json::Array docs;
  // A listed document whose file cannot be read is dropped and does not fail the page.
  for (const auto& d : m.docs)
    if (auto t = read_text(e.files, d.path))
      docs.push_back(json::Object{{"title", d.title}, {"path", d.path}, {"text", *t}});
  std::vector<std::string> skills, optional_skills;
  for (const auto& s : m.skill_entries) (s.optional ? optional_skills : skills).push_back(s.slug);
  json::Object summary;
  // With no place to read from, the counts are zero, and `known` false tells that apart from a
  // template that is really empty. Skills still come from the manifest.
  if (e.files.place.kind == Place::Kind::None) {
    json::Array sk, op;
    for (auto& s : skills) sk.emplace_back(s);
    for (auto& s : optional_skills) op.emplace_back(s);
    summary = json::Object{{"technology", json::Array{}}, {"tasks", std::uint64_t{0}}, {"artifacts", json::Array{}},
                           {"skills", std::move(sk)},     {"optionalSkills", std::move(op)},
                           {"files", std::uint64_t{0}},    {"known", false}};
  } else {
    auto bundle = read_bundle(e, "my-app", "My App");
    if (!bundle) return std::unexpected(bundle.error());
    const json::Value* project = bundle->find("project");
    json::Array technology;
    if (project)
      if (const auto* t = project->find("technology"); t && t->is_array()) technology = t->as_array();
    std::uint64_t tasks = 0;
    // Tasks come in two shapes: {"tasks": {"tasks": [a, b]}} and {"tasks": [a, b]} both count 2.
    if (const auto* t = bundle->find("tasks")) {
      if (const auto* list = t->find("tasks"); list && list->is_array()) tasks = list->as_array().size();
      else if (t->is_array()) tasks = t->as_array().size();
    }
    json::Array artifacts;
    if (const auto* f = bundle->find("files"); f && f->is_array())
      for (const auto& file : f->as_array())
        if (const auto* p = file.find("path"); p && p->is_string()) artifacts.emplace_back(p->as_string());
    // The bundle's own skills come first, then the manifest's required ones not yet named: [a, b]
    // and [b, c] give a, b, c.
    std::vector<std::string> names;
    if (project)
      if (const auto* ai = project->find("ai")) names = strings_at(ai->find("skills"));
    for (const auto& s : skills)
      if (std::find(names.begin(), names.end(), s) == names.end()) names.push_back(s);
    json::Array sk, op;
    for (auto& s : names) sk.emplace_back(s);
    for (auto& s : optional_skills) op.emplace_back(s);
    summary = json::Object{{"technology", std::move(technology)},
                           {"tasks", tasks},
                           {"artifacts", std::move(artifacts)},
                           {"skills", std::move(sk)},
                           {"optionalSkills", std::move(op)},
                           {"files", std::uint64_t(list_files(e.files, "repo").size())},
                           {"known", true}};
  }
  json::Object out;
  out.push_back("template", json::to_value(summary_of(e)));
  if (auto readme = read_text(e.files, "README.md")) out.push_back("readme", *readme);
  out.push_back("docs", std::move(docs));
  out.push_back("bundle", std::move(summary));
  return json::Value(std::move(out));
}

Result<json::Value, TemplateError> export_template(const CatalogueEntry& e, std::size_t cap) {
  const std::string& id = e.manifest.id;
  std::string manifest = json::write_pretty(manifest_value(e.manifest));
  std::size_t total = manifest.size();
  auto over = [&] { return std::unexpected(TemplateError::of("template '" + id + "' export exceeds the 8MB text cap")); };
  if (total > cap) return over();
  json::Array files;
  files.push_back(json::Object{{"path", "template.json"}, {"text", std::move(manifest)}});
  for (std::string_view folder : {"repo", "skills"}) {
    for (auto& [path, bytes] : list_files(e.files, folder)) {
      if (!text::valid_utf8(bytes)) continue;
      // Tested before the file is added, so a total equal to the cap still passes. The size must
      // be read before the move below empties `bytes`.
      if (total + bytes.size() > cap) return over();
      total += bytes.size();
      files.push_back(json::Object{{"path", std::string(folder) + "/" + path}, {"text", std::move(bytes)}});
    }
  }
  return json::Value(json::Object{{"manifest", json::to_value(summary_of(e))}, {"files", std::move(files)}});
}

}  // namespace rez::templates
