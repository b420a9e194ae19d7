#include "project/projects/projects.hpp"

#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json_file/json_file.hpp"
#include "base/text/text.hpp"

namespace rez::projects {

namespace fs = std::filesystem;

namespace {

void normalize(json::Value& meta) {
  auto* o = meta.get_object();
  std::string type;
  if (const auto* t = meta.find("projectType"); t && t->get_string()) {
    type = *t->get_string();
  } else if (const auto* d = meta.find("domain"); d && d->get_string()) {
    const std::string& domain = *d->get_string();
    type = std::string(text::trim(std::string_view(domain).substr(0, domain.find('/'))));
  }
  if (type == "electronics" || type == "woodworking") o->set("projectType", "coding");
}

}  // namespace

Result<std::vector<json::Value>> list(const fs::path& root) {
  std::vector<json::Value> metas;
  std::error_code ec;
  if (!fs::exists(root, ec)) return metas;
  fs::directory_iterator it(root, ec);
  if (ec) return fail(ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    auto text = json_file::read_text(it->path() / "project.json");
    if (!text || !*text) continue;
    auto doc = json::parse(**text);
    if (!doc) continue;
    const json::Value* meta = doc->find("meta");
    if (!meta || !meta->is_object()) continue;
    const json::Value* id = meta->find("id");
    if (!id || !id->is_string()) continue;
    metas.push_back(*meta);
  }
  if (ec) return fail(ec.message());
  std::stable_sort(metas.begin(), metas.end(), [](const json::Value& a, const json::Value& b) {
    return a.find("id")->as_string() < b.find("id")->as_string();
  });
  for (auto& m : metas) normalize(m);
  return metas;
}

}  // namespace rez::projects
