// The application scan's write-back into the feature tree.
#include "planning/feature_scan/write_back.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/text/text.hpp"
#include "planning/feature_scan/batch.hpp"
#include "planning/feature_scan/scan.hpp"
#include "planning/features/graph_off.hpp"
#include "planning/features/readers.hpp"
#include "project/collections/feature_spec.hpp"
#include "planning/features/store.hpp"
#include "planning/features/tree.hpp"

namespace rez::features_scan {

namespace fs = std::filesystem;

namespace {

json::Value texts_write_back(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

// An empty list is written as [], while `skipped` is null when the run was not skipped. The links
// are not part of this JSON; callers read them from the struct.
json::Value TreeWrite::json() const {
  return json::Value(json::Object{{"created", texts_write_back(created)}, {"updated", texts_write_back(updated)},
                                  {"retired", texts_write_back(retired)}, {"kept", texts_write_back(kept)},
                                  {"joined", texts_write_back(joined)},   {"errors", texts_write_back(errors)},
                                  {"skipped", skipped ? json::Value(*skipped) : json::Value()}});
}

// The first match decides, so the order of the tests is part of the rule: a component extension
// beats the folder, and "src/jobs/report.sql" is data because the data test comes before the jobs
// one. Case is folded first, which makes "src/Pages/List.ts" frontend. "/schema", "/cron" and
// "/queue" have no closing slash and so also match longer names such as "/schemas/".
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
                        const std::map<std::string, std::string>& route_nodes, std::chrono::milliseconds wait) {
  TreeWrite out;
  // Asked before anything else, because ensure_collection below may already change the project's
  // document.
  if (auto off = features::graph_off_reason(root, project_id)) {
    out.skipped = std::move(*off);
    return out;
  }
  // Held until the function returns, so the records loaded below and the patches worked out from
  // them belong to one turn of the writer.
  auto writer = features::TreeWriter::take_within(project_id, wait);
  if (!writer) {
    out.skipped = features::scan_running(project_id);
    return out;
  }
  // The project declares the collection; a document that cannot be read or
  // saved leaves the load below to tell.
  (void)ensure_collection(root, project_id);
  auto records = features::load_records(root, project_id);
  if (!records) {
    out.errors.push_back(records.error().message);
    return out;
  }
  // Both maps point into `records`, which must stay unchanged until the last loop is done. Retired
  // records are found by key, so that they can be revived, but not by title.
  std::unordered_map<std::string, const json::Value*> by_key;
  std::map<std::pair<std::string, std::string>, const json::Value*> by_title;
  for (const json::Value& r : *records) {
    if (auto k = features::node_key(r)) by_key[*k] = &r;
    if (features::node_status(r) == "retired") continue;
    const json::Value* t = r.find("title");
    by_title[{features::node_kind(r), features::normal_title(t && t->is_string() ? t->as_string() : "")}] = &r;
  }
  // Filled as the plan is walked, so a parent has to come before its children in the plan; a child
  // met first finds no parent id.
  std::unordered_map<std::string, std::string> id_of;
  std::unordered_map<std::string, std::string> map_node_of;  // key -> map node id, of the records still to make
  // `planned` holds keys, `joined` holds record ids.
  std::set<std::string> planned, joined;
  auto remember = [&](const PlannedNode& n, const std::string& id) {
    id_of[n.key] = id;
    if (!n.map_node_id.empty()) out.links[n.map_node_id] = id;
  };
  // New records are made in batches; a node whose parent still waits in
  // the batch has it written first, to learn the parent's id.
  CreateBatch batch(
      root, project_id,
      [&](const std::string& key, const std::string& id) {
        out.created.push_back(id);
        id_of[key] = id;
        if (auto it = map_node_of.find(key); it != map_node_of.end()) out.links[it->second] = id;
      },
      [&](const std::string& key, const std::string& message) { out.errors.push_back(key + ": " + message); });
  for (const PlannedNode& n : plan) {
    // For a wholly new product, area, feature and capability, each of the last three first writes
    // the one before it, and the capability is left to the final write. Siblings under a known
    // parent can share a batch.
    if (n.parent_key && batch.waits(*n.parent_key)) batch.write();
    planned.insert(n.key);
    // Stays empty when the parent's record could not be made. A new node is then created at the
    // top, and an existing record keeps the parent it has.
    std::optional<std::string> parent;
    if (n.parent_key)
      if (auto it = id_of.find(*n.parent_key); it != id_of.end()) parent = it->second;
    // The parts as the collection keeps them (a file named twice is kept
    // once), so that a rescan compares like with like.
    json::Object parts;
    // A layer without files is left out: "src/jobs/send.ts", "src/Pages/List.ts" and
    // "db/migrations/001.sql" give data, frontend and jobs, but no backend.
    for (std::string_view layer : {"backend", "data", "frontend", "jobs"}) {
      json::Array list;
      std::set<std::string_view> listed;
      for (const std::string& f : n.files)
        if (write_back_layer(f) == layer && listed.insert(f).second) list.emplace_back(json::Object{{"ref", f}});
      if (!list.empty()) parts.push_back(std::string(layer), json::Value(std::move(list)));
    }
    if (auto found = by_key.find(n.key); found != by_key.end()) {
      const json::Value& r = *found->second;
      const std::string id(features::record_id(r));
      // Comes before the locked check, so that children can still hang under a kept record and the
      // map still links to it.
      remember(n, id);
      if (features::is_locked(r) || features::is_person_made(r)) {
        out.kept.push_back(id);
        continue;
      }
      auto differs = [&](std::string_view name, const json::Value& value) {
        const json::Value* stored = features::field(r, name);
        return !stored || !(*stored == value);
      };
      // `source` is in every patch, so a size of 1 further down means that no field differs.
      json::Object patch{{"source", "scan"}};
      if (differs("summary", json::Value(n.summary))) patch.push_back("summary", n.summary);
      if (parent && differs("parent", json::Value(*parent))) patch.push_back("parent", *parent);
      // A node without files leaves the stored parts alone instead of clearing them.
      if (!parts.empty() && differs("parts", json::Value(parts))) patch.push_back("parts", json::Value(parts));
      if (features::node_status(r) == "retired") patch.push_back("status", "done");
      // The collection keeps titles trimmed.
      const json::Value* title = r.find("title");
      // The title lies outside `fields` and is compared separately: " Billing  " equals a stored
      // "Billing" and causes no write.
      const bool same_title = title && title->is_string() && title->as_string() == text::trim(n.title);
      if (patch.size() == 1 && same_title) continue;
      auto w = features::patch_feature(root, project_id, r,
                                       json::Object{{"fields", json::Value(std::move(patch))}, {"title", n.title}});
      if (w) out.updated.push_back(id);
      else out.errors.push_back(id + ": " + features::scan_change_message(w.error()));
      continue;
    }
    // Tried only after the key lookup, so a record holding the node's own key wins over one that
    // merely shares its title.
    if (auto same = by_title.find({n.kind, features::normal_title(n.title)}); same != by_title.end()) {
      const std::string id(features::record_id(*same->second));
      out.joined.push_back(id);
      joined.insert(id);
      remember(n, id);
      continue;
    }
    json::Object fields{{"kind", n.kind},
                        {"parent", parent ? json::Value(*parent) : json::Value()},
                        {"status", "done"},
                        {"source", "scan"},
                        {"key", n.key},
                        {"confidence", 0.7},
                        {"summary", n.summary}};
    if (!parts.empty()) fields.push_back("parts", json::Value(std::move(parts)));
    // Noted before the node joins the batch, because the batch's callback looks here for the map
    // node once the record has its id.
    if (!n.map_node_id.empty()) map_node_of[n.key] = n.map_node_id;
    batch.add(n.key, json::Object{{"title", n.title}, {"fields", json::Value(std::move(fields))}});
  }
  // Writes what still waits; without it the last new nodes would never reach `created` or `links`.
  batch.write();
  // The route pages of the map learn the records that already stand for them.
  for (const auto& [key, node_id] : route_nodes)
    if (auto it = by_key.find(key); it != by_key.end()) out.links[node_id] = std::string(features::record_id(*it->second));
  // Records of earlier answers that this one no longer names; one this run
  // joined to a planned node stands for that node and stays.
  for (const json::Value& r : *records) {
    const auto k = features::node_key(r);
    // Only "ua:" keys are considered, so a record keyed "route:/pdf" is never retired here.
    if (!k || k->size() < 3 || !k->starts_with("ua:") || planned.contains(*k) || features::node_status(r) == "retired")
      continue;
    const std::string id(features::record_id(r));
    // A record keyed "ua:capability:billing/invoices/pdf-export" and titled "pdf" may have been
    // joined to the planned ".../pdf". Its own key is not in the plan, so without this check it
    // would be retired in the same run.
    if (joined.contains(id)) continue;
    if (features::is_locked(r) || features::is_person_made(r)) {
      out.kept.push_back(id);
      continue;
    }
    // The record is marked, not deleted, and keeps its key; a later answer that names it again
    // finds it by that key and sets it back to done.
    auto w = features::patch_feature(root, project_id, r,
                                     json::Object{{"fields", json::Value(json::Object{{"status", "retired"}, {"source", "scan"}})}});
    if (w) out.retired.push_back(id);
    else out.errors.push_back(id + ": " + features::scan_change_message(w.error()));
  }
  return out;
}

}  // namespace rez::features_scan
