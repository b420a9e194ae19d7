// The application scan's write-back into the feature tree.
#include "planning/feature_scan/write_back.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/text/text.hpp"
#include "planning/features/readers.hpp"
#include "planning/features/spec.hpp"
#include "planning/features/store.hpp"
#include "planning/features/tree.hpp"
#include "project/collections/writes.hpp"

namespace rez::features_scan {

namespace fs = std::filesystem;

namespace {

json::Value texts_write_back(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

std::string normal_title_write_back(std::string_view t) {
  std::string out;
  for (std::string_view w : [&] {
         std::vector<std::string_view> words;
         std::size_t i = 0;
         while (i < t.size()) {
           while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
           std::size_t j = i;
           while (j < t.size() && !std::isspace(static_cast<unsigned char>(t[j]))) ++j;
           if (j > i) words.push_back(t.substr(i, j - i));
           i = j;
         }
         return words;
       }()) {
    if (!out.empty()) out += ' ';
    out += text::to_lower(w);
  }
  return out;
}

}  // namespace

json::Value TreeWrite::json() const {
  return json::Value(json::Object{{"created", texts_write_back(created)}, {"updated", texts_write_back(updated)},
                                  {"retired", texts_write_back(retired)}, {"kept", texts_write_back(kept)},
                                  {"joined", texts_write_back(joined)},   {"errors", texts_write_back(errors)},
                                  {"skipped", skipped ? json::Value(*skipped) : json::Value()}});
}

std::string write_back_layer(std::string_view path) {
  const std::string p = text::to_lower(path);
  for (std::string_view e : {".tsx", ".jsx", ".vue", ".svelte", ".astro"})
    if (p.ends_with(e)) return "frontend";
  auto has = [&](std::string_view s) { return p.find(s) != std::string::npos; };
  if (has("/components/") || has("/routes/") || has("/pages/")) return "frontend";
  if (p.ends_with(".sql") || has("/migrations/") || has("/schema") || has("/models/")) return "data";
  if (has("/jobs/") || has("/workers/") || has("/cron") || has("/queue")) return "jobs";
  return "backend";
}

TreeWrite write_planned(const fs::path& root, std::string_view project_id, const std::vector<PlannedNode>& plan,
                        std::chrono::milliseconds wait) {
  TreeWrite out;
  auto writer = features::TreeWriter::take_within(project_id, wait);
  if (!writer) {
    out.skipped = features::scan_running(project_id);
    return out;
  }
  auto records = features::load_records(root, project_id);
  if (!records) {
    out.errors.push_back(records.error().message);
    out.skipped = "the feature tree could not be read";
    return out;
  }
  std::unordered_map<std::string, const json::Value*> by_key;
  for (const json::Value& r : *records)
    if (const json::Value* k = features::field(r, "key"); k && k->is_string()) by_key.emplace(k->as_string(), &r);
  std::unordered_map<std::string, std::string> id_of;
  std::set<std::string> planned, joined;
  for (const PlannedNode& n : plan) {
    planned.insert(n.key);
    const std::optional<std::string> parent =
        n.parent_key && id_of.contains(*n.parent_key) ? std::optional<std::string>(id_of.at(*n.parent_key)) : std::nullopt;
    json::Object parts;
    for (std::string_view layer : {"backend", "data", "frontend", "jobs"}) {
      json::Array list;
      for (const std::string& f : n.files)
        if (write_back_layer(f) == layer) list.emplace_back(json::Object{{"ref", f}});
      if (!list.empty()) parts.push_back(std::string(layer), json::Value(std::move(list)));
    }
    json::Object fields{{"kind", n.kind},
                        {"parent", parent ? json::Value(*parent) : json::Value()},
                        {"status", "done"},
                        {"source", "scan"},
                        {"key", n.key},
                        {"confidence", 0.7},
                        {"summary", n.summary}};
    if (!parts.empty()) fields.push_back("parts", json::Value(std::move(parts)));
    const json::Value* existing = by_key.contains(n.key) ? by_key.at(n.key) : nullptr;
    if (!existing)
      for (const json::Value& r : *records) {
        const std::string id(features::record_id(r));
        const json::Value* t = r.find("title");
        if (features::node_kind(r) == n.kind && t && t->is_string() &&
            normal_title_write_back(t->as_string()) == normal_title_write_back(n.title) && !joined.contains(id) &&
            features::node_status(r) != "retired" && !features::field(r, "key")) {
          joined.insert(id);
          out.joined.push_back(id);
          id_of[n.key] = id;
          if (!n.map_node_id.empty()) out.links[n.map_node_id] = id;
          existing = nullptr;
          break;
        }
      }
    if (id_of.contains(n.key)) continue;
    if (existing) {
      const std::string id(features::record_id(*existing));
      id_of[n.key] = id;
      if (!n.map_node_id.empty()) out.links[n.map_node_id] = id;
      const json::Value* locked = features::field(*existing, "locked");
      const json::Value* src = features::field(*existing, "source");
      if ((locked && locked->is_bool() && locked->as_bool()) || (src && src->is_string() && src->as_string() != "scan")) {
        out.kept.push_back(id);
        continue;
      }
      auto w = features::patch_feature(root, project_id, *existing,
                                       json::Object{{"title", n.title}, {"fields", json::Value(std::move(fields))}});
      if (w) out.updated.push_back(id);
      else out.errors.push_back(id + ": " + w.error().text);
      continue;
    }
    auto made = collections::create(root, project_id, features::COLLECTION,
                                    json::Object{{"title", n.title}, {"fields", json::Value(std::move(fields))}});
    if (!made) {
      out.errors.push_back(n.key + ": " + made.error().text);
      continue;
    }
    const json::Value* rec = made->find("record");
    const std::string id(features::record_id(rec ? *rec : *made));
    id_of[n.key] = id;
    out.created.push_back(id);
    if (!n.map_node_id.empty()) out.links[n.map_node_id] = id;
  }
  for (const json::Value& r : *records) {
    const json::Value* k = features::field(r, "key");
    if (!k || !k->is_string() || !k->as_string().starts_with("ua:") || planned.contains(k->as_string()) ||
        features::node_status(r) == "retired")
      continue;
    const std::string id(features::record_id(r));
    const json::Value* locked = features::field(r, "locked");
    const json::Value* src = features::field(r, "source");
    if ((locked && locked->is_bool() && locked->as_bool()) || (src && src->is_string() && src->as_string() != "scan")) {
      out.kept.push_back(id);
      continue;
    }
    auto w = features::patch_feature(root, project_id, r,
                                     json::Object{{"fields", json::Value(json::Object{{"status", "retired"}, {"source", "scan"}})}});
    if (w) out.retired.push_back(id);
    else out.errors.push_back(id + ": " + w.error().text);
  }
  if (out.created.empty() && out.updated.empty() && out.retired.empty() && out.joined.empty() && !out.skipped && plan.empty())
    out.skipped = "the features pass named nothing";
  return out;
}

}  // namespace rez::features_scan
