/*
 * Turns the file-hash cursor to and from JSON, and spreads each use of a name over the symbols
 * that define it. The functions share no state.
 */
#include "kg/code_source/build_parts.hpp"

#include <algorithm>

namespace rez::code_source {

std::map<std::string, std::string> cursor_files(const json::Value* previous) {
  std::map<std::string, std::string> out;
  const json::Object* o = previous ? previous->get_object() : nullptr;
  const json::Value* files = o ? o->find("files") : nullptr;
  const json::Object* f = files ? files->get_object() : nullptr;
  if (!f) return out;
  for (const auto& [path, hash] : *f) {
    if (const std::string* h = hash.get_string()) out[path] = *h;
  }
  return out;
}

json::Value cursor_value(const std::map<std::string, std::string>& files) {
  json::Object f;
  for (const auto& [path, hash] : files) f.push_back(path, hash);
  return json::Value(json::Object{{"files", json::Value(std::move(f))}});
}

std::vector<ReferenceLink> reference_links(std::map<std::string, std::vector<std::string>> names,
                                           const std::vector<std::pair<std::string, std::string>>& references) {
  std::vector<ReferenceLink> out;
  for (auto& [name, ids] : names) {
    // Sorting has to come first, as unique removes only neighbouring duplicates; it also makes the
    // choice of three the same on every run.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  if (names.empty()) return out;
  for (const auto& [from, name] : references) {
    auto it = names.find(name);
    if (it == names.end()) continue;
    std::vector<const std::string*> kept;
    for (const auto& id : it->second) {
      // Skipped before the count, so a node's link to itself takes none of the three places.
      if (id == from) continue;
      kept.push_back(&id);
      if (kept.size() == 3) break;
    }
    // The weight needs the final count, hence the second loop: two kept targets get 0.5 each.
    for (const auto* id : kept) out.push_back({from, *id, 1.0f / static_cast<float>(kept.size())});
  }
  return out;
}

}  // namespace rez::code_source
