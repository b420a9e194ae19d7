// The folder scan's router detectors and the reconciliation of a scan with
// the project's feature tree.
#include "planning/feature_scan/scan.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "planning/feature_scan/paths.hpp"
#include "planning/features/linker.hpp"
#include "planning/features/owners.hpp"
#include "planning/features/readers.hpp"
#include "planning/features/spec.hpp"
#include "planning/features/store.hpp"
#include "planning/features/tree.hpp"
#include "project/changelog/changelog.hpp"
#include "project/layout/presets_apply.hpp"
#include "project/collections/writes.hpp"
#include "project/project_records/records.hpp"
#include "project/project_store/project.hpp"

namespace rez::features_scan {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_CAP_SCAN = 1 << 20;

// A file's text, read only when it is a plain file (never through a link)
// and not larger than the cap.
std::string read_source_scan(const fs::path& file) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(st)) return {};
  if (fs::file_size(file, ec) > READ_CAP_SCAN || ec) return {};
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool is_page_file_scan(std::string_view name) {
  return name == "page.tsx" || name == "page.ts" || name == "page.jsx" || name == "page.js" || name == "page.mdx";
}

bool is_script_scan(std::string_view name) {
  for (std::string_view ext : {".tsx", ".ts", ".jsx", ".js", ".mdx"})
    if (name.ends_with(ext)) return true;
  return false;
}

std::string rel_scan(const fs::path& file, const fs::path& folder) {
  return file.lexically_relative(folder).generic_string();
}

// A page node: its route, title, role and the files it is made of (the
// page file and the project files it imports).
Node page_node_scan(const fs::path& folder, const std::string& rel, const std::string& route) {
  Node n;
  n.key = "route:" + route;
  n.title = route_title(route);
  n.kind = "page";
  n.route = route;
  std::vector<std::string>& refs = n.parts["frontend"];
  refs.push_back(rel);
  const std::string source = read_source_scan(folder / rel);
  // Links to other pages of the application: href and to props.
  std::set<std::string> targets;
  for (std::string_view marker : {"href=", "to="})
    for (std::size_t at = source.find(marker); at != std::string::npos; at = source.find(marker, at + 1)) {
      std::string_view rest = std::string_view(source).substr(at + marker.size());
      if (!rest.empty() && rest.front() == '{') rest.remove_prefix(1);
      auto literal = string_literal(rest);
      if (!literal || !literal->first.starts_with('/') || literal->first.starts_with("//")) continue;
      std::string target = literal->first.substr(0, literal->first.find_first_of("?#"));
      target = route_to_path(target);
      if (target != route && targets.insert(target).second)
        n.navigates.push_back(NavEdge{"route:" + target, rel, "links to " + target});
    }
  for (const Import& imp : parse_imports(source))
    if (auto target = resolve_import(folder, rel, imp.specifier))
      if (std::find(refs.begin(), refs.end(), *target) == refs.end()) refs.push_back(*target);
  if (auto role = route_role(route)) n.meta = json::Object{{"role", *role}};
  return n;
}

// Next.js: the app router's page files (route groups, slots and private
// folders as the router treats them) and the pages router's files.
bool detect_next_scan(const fs::path& folder, const std::vector<fs::path>& files, std::vector<Node>& out) {
  bool found = false;
  for (const fs::path& file : files) {
    const std::string rel = rel_scan(file, folder);
    const std::string name = file.filename().string();
    for (std::string_view app_dir : {"app/", "src/app/"}) {
      if (!rel.starts_with(app_dir) || !is_page_file_scan(name)) continue;
      const std::string inside = rel.substr(app_dir.size());
      const std::string dir = inside.size() > name.size() ? inside.substr(0, inside.size() - name.size() - 1) : "";
      if (auto route = next_segment_route(dir)) {
        out.push_back(page_node_scan(folder, rel, *route));
        found = true;
      }
    }
    for (std::string_view pages_dir : {"pages/", "src/pages/"}) {
      if (!rel.starts_with(pages_dir) || !is_script_scan(name)) continue;
      const std::string inside = rel.substr(pages_dir.size());
      if (inside.starts_with("api/") || name.starts_with("_")) continue;
      if (auto route = route_from_file(inside)) {
        out.push_back(page_node_scan(folder, rel, *route));
        found = true;
      }
    }
  }
  return found;
}

// Astro: the page files below src/pages/ (private "_" segments left out).
bool detect_astro_scan(const fs::path& folder, const std::vector<fs::path>& files, std::vector<Node>& out) {
  bool found = false;
  for (const fs::path& file : files) {
    const std::string rel = rel_scan(file, folder);
    if (!rel.starts_with("src/pages/")) continue;
    const std::string name = file.filename().string();
    if (!(name.ends_with(".astro") || name.ends_with(".md") || name.ends_with(".mdx"))) continue;
    if (auto route = astro_page_route(rel.substr(10))) {
      out.push_back(page_node_scan(folder, rel, *route));
      found = true;
    }
  }
  return found;
}

// TanStack Router: the file routes below src/routes/, a "." in a file name
// nesting like a folder, the root route and private files left out.
bool detect_tanstack_scan(const fs::path& folder, const std::vector<fs::path>& files, std::vector<Node>& out) {
  bool found = false;
  for (const fs::path& file : files) {
    const std::string rel = rel_scan(file, folder);
    if (!rel.starts_with("src/routes/") || !is_script_scan(file.filename().string())) continue;
    std::string inside = rel.substr(11);
    const std::string name = file.filename().string();
    if (name.starts_with("__root") || name.ends_with(".gen.ts")) continue;
    std::string stem = strip_extension_index(inside);
    if (stem.ends_with(".lazy")) stem.resize(stem.size() - 5);
    std::replace(stem.begin(), stem.end(), '.', '/');
    if (stem == "index" || stem.ends_with("/index")) stem = stem.size() == 5 ? "" : stem.substr(0, stem.size() - 6);
    if (auto route = route_from_file(stem)) {
      out.push_back(page_node_scan(folder, rel, *route));
      found = true;
    }
  }
  return found;
}

// React Router: route tables in code (a "path" prop or member given as a
// string) in files that import the router.
bool detect_react_router_scan(const fs::path& folder, const std::vector<fs::path>& files, std::vector<Node>& out) {
  bool found = false;
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    if (!is_script_scan(name)) continue;
    const std::string rel = rel_scan(file, folder);
    const std::string text = read_source_scan(file);
    if (text.find("react-router") == std::string::npos) continue;
    for (std::string_view marker : {"path=", "path:"})
      for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        std::string_view rest = std::string_view(text).substr(at + marker.size());
        if (!rest.empty() && rest.front() == '{') rest.remove_prefix(1);
        auto literal = string_literal(rest);
        if (!literal) continue;
        const std::string route = join_route("/", literal->first);
        Node n;
        n.key = "route:" + route;
        n.title = route_title(route);
        n.kind = "page";
        n.route = route;
        n.parts["frontend"].push_back(rel);
        if (auto role = route_role(route)) n.meta = json::Object{{"role", *role}};
        out.push_back(std::move(n));
        found = true;
      }
  }
  return found;
}

// Tauri: each window of the desktop application's configuration.
bool detect_tauri_scan(const fs::path& folder, std::vector<Node>& out) {
  bool found = false;
  for (const fs::path& conf : files_named(folder, "tauri.conf.json")) {
    auto doc = json::parse(read_source_scan(conf));
    if (!doc) continue;
    const json::Value* windows = nullptr;
    for (std::string_view holder : {"app", "tauri"})
      if (const json::Value* h = doc->find(holder); h && h->find("windows") && h->find("windows")->is_array())
        windows = h->find("windows");
    if (!windows) continue;
    for (const json::Value& w : windows->as_array()) {
      const json::Value* label = w.find("label");
      const std::string id = label && label->is_string() ? label->as_string() : "main";
      const json::Value* title = w.find("title");
      Node n;
      n.key = "window:" + slugify(id);
      n.title = title && title->is_string() && !title->as_string().empty() ? title->as_string() : humanize(id);
      n.kind = "surface";
      n.parts["backend"].push_back(rel_scan(conf, folder));
      out.push_back(std::move(n));
      found = true;
    }
  }
  return found;
}

}  // namespace

FolderScan scan_folder(const fs::path& folder, std::string_view) {
  FolderScan out;
  std::vector<fs::path> files;
  walk_files(folder, 10, files);
  if (detect_tanstack_scan(folder, files, out.nodes)) out.scanners.emplace_back("tanstack");
  if (detect_astro_scan(folder, files, out.nodes)) out.scanners.emplace_back("astro");
  if (detect_next_scan(folder, files, out.nodes)) out.scanners.emplace_back("next");
  if (detect_react_router_scan(folder, files, out.nodes)) out.scanners.emplace_back("react-router");
  if (detect_tauri_scan(folder, out.nodes)) out.scanners.emplace_back("tauri");
  return out;
}

namespace {

json::Value texts_scan(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

bool is_system_key_scan(std::string_view key) {
  if (key == "app") return true;
  for (std::string_view p : {"route:", "window:", "block:", "route-layout:", "route-group:", "det:"})
    if (key.starts_with(p)) return true;
  return false;
}

std::string change_message_scan(const api::RecordError& e) {
  if (e.kind == api::RecordError::Kind::Conflict) return "a feature changed during the scan: " + json::write(e.record);
  return e.text;
}

// The parts a matched record keeps and gains: person-linked parts stay,
// scan-added parts stay while their file exists, the node's refs join
// unless a person removed them.
json::Value rebuilt_parts_scan(const json::Value& record, const Node& node, const fs::path& folder) {
  const json::Value* via = features::field(record, "via");
  json::Object out;
  for (std::string_view group : features::PART_GROUPS) {
    json::Array list;
    std::unordered_set<std::string> present;
    for (const json::Object& part : features::node_parts_of(record, group)) {
      const json::Value* ref = part.find("ref");
      if (!ref || !ref->is_string()) continue;
      bool keep = !features::string_list(part.find("tasks")).empty() || !features::string_list(part.find("prd")).empty();
      if (!keep) {
        const json::Value* entry = via && via->is_object() ? via->find("file:" + ref->as_string()) : nullptr;
        const json::Value* automatic = entry && entry->is_object() ? entry->find("auto") : nullptr;
        if (!entry || (automatic && automatic->is_bool() && automatic->as_bool())) {
          std::error_code ec;
          const fs::path file = folder / features::split_hash(ref->as_string()).first;
          keep = fs::is_regular_file(fs::symlink_status(file, ec));
        } else {
          keep = true;
        }
      }
      if (keep && present.insert(ref->as_string()).second) list.emplace_back(part);
    }
    if (auto it = node.parts.find(std::string(group)); it != node.parts.end())
      for (const std::string& ref : it->second) {
        const json::Value* entry = via && via->is_object() ? via->find("file:" + ref) : nullptr;
        const json::Value* removed = entry && entry->is_object() ? entry->find("removed") : nullptr;
        if (removed && removed->is_bool() && removed->as_bool()) continue;
        if (present.insert(ref).second) list.emplace_back(json::Object{{"ref", ref}});
      }
    out.push_back(std::string(group), json::Value(std::move(list)));
  }
  return json::Value(std::move(out));
}

// Parts compared without their empty groups: a record the scan created
// holds only the groups that had refs.
bool same_parts_scan(const json::Value& a, const json::Value& b) {
  auto filled = [](const json::Value& v) {
    json::Object out;
    if (const json::Object* o = v.get_object())
      for (const auto& [k, list] : *o)
        if (!(list.is_array() && list.as_array().empty())) out.push_back(k, list);
    return json::Value(std::move(out));
  };
  return filled(a) == filled(b);
}

}  // namespace

json::Value report_json(const json::Object& report) { return json::Value(report); }

Result<json::Value> run(const fs::path& root, std::string_view project_id, bool dry_run) {
  auto exists = project::exists(root, project_id);
  if (!exists) return std::unexpected(to_error(exists.error().message));
  if (!*exists) return std::unexpected(to_error("no such project: " + std::string(project_id)));
  auto writer = features::TreeWriter::try_take(project_id);
  if (!writer) return fail(features::scan_running(project_id));
  auto folder = features::repo_root(root, project_id);
  if (!folder) return std::unexpected(to_error(std::move(folder.error())));

  // The nodes, merged by key.
  FolderScan scanned = scan_folder(*folder, "");
  std::vector<Node> nodes;
  std::unordered_map<std::string, std::size_t> at_key;
  for (Node& n : scanned.nodes) {
    if (auto it = at_key.find(n.key); it != at_key.end()) {
      Node& earlier = nodes[it->second];
      for (auto& [group, refs] : n.parts)
        for (auto& ref : refs)
          if (std::find(earlier.parts[group].begin(), earlier.parts[group].end(), ref) == earlier.parts[group].end())
            earlier.parts[group].push_back(ref);
      continue;
    }
    at_key.emplace(n.key, nodes.size());
    nodes.push_back(std::move(n));
  }
  std::vector<std::string> created, updated, retired, kept, errors;
  std::uint64_t unchanged = 0;

  std::vector<json::Value> records;
  if (!dry_run) {
    auto declared = project::edit_maybe(root, project_id, "features_declare", [](project::Project& p) -> Result<project::Edit> {
      const bool added = features::ensure_declared(p, layout::resolve_preset(p, p.meta.project_type).collections);
      return project::Edit{json::Value(json::Object{{"collection", "features"}}), added, added};
    });
    if (!declared) return std::unexpected(to_error(declared.error().message));
    auto loaded = features::load_records(root, project_id);
    if (!loaded) return std::unexpected(to_error(std::move(loaded.error())));
    records = std::move(*loaded);
  } else if (auto loaded = features::load_records(root, project_id)) {
    records = std::move(*loaded);
  }
  std::unordered_map<std::string, const json::Value*> by_key;
  for (const json::Value& r : records)
    if (const json::Value* k = features::field(r, "key"); k && k->is_string()) by_key.emplace(k->as_string(), &r);
  std::unordered_map<std::string, std::string> id_of_key;
  for (const auto& [k, r] : by_key) id_of_key.emplace(k, std::string(features::record_id(*r)));

  // Parents before children.
  auto depth_of = [&](const Node& n) {
    std::size_t d = 0;
    const Node* at = &n;
    while (at->parent && d <= 64) {
      auto it = at_key.find(*at->parent);
      if (it == at_key.end()) break;
      at = &nodes[it->second];
      ++d;
    }
    return d;
  };
  std::vector<const Node*> order;
  for (const Node& n : nodes) order.push_back(&n);
  std::stable_sort(order.begin(), order.end(), [&](const Node* a, const Node* b) {
    auto rank = [&](const Node* n) {
      return std::tuple(n->key.starts_with("det:"), depth_of(*n), n->kind != "application", n->key);
    };
    return rank(a) < rank(b);
  });

  for (const Node* n : order) {
    std::optional<std::string> parent;
    if (n->parent)
      if (auto it = id_of_key.find(*n->parent); it != id_of_key.end()) parent = it->second;
    json::Array realizes;
    for (const std::string& k : n->realizes)
      if (auto it = id_of_key.find(k); it != id_of_key.end()) realizes.emplace_back(it->second);
    if (auto matched = by_key.find(n->key); matched != by_key.end()) {
      const json::Value& r = *matched->second;
      const std::string id(features::record_id(r));
      const json::Value* locked = features::field(r, "locked");
      if (locked && locked->is_bool() && locked->as_bool()) {
        kept.push_back(id);
        continue;
      }
      json::Object changes{{"source", "scan"}};
      json::Value parts = rebuilt_parts_scan(r, *n, *folder);
      if (const json::Value* stored = features::field(r, "parts"); !stored || !same_parts_scan(*stored, parts))
        changes.push_back("parts", std::move(parts));
      if (n->route)
        if (const json::Value* stored = features::field(r, "route"); !stored || !stored->is_string() || stored->as_string() != *n->route)
          changes.push_back("route", *n->route);
      if (features::node_kind(r) != "application" && features::node_parent(r) != parent)
        changes.push_back("parent", parent ? json::Value(*parent) : json::Value());
      if (features::node_status(r) == "retired") changes.push_back("status", "done");
      const json::Value meta = n->meta ? json::Value(*n->meta) : json::Value();
      const json::Value* stored_meta = features::field(r, "meta");
      if (!((stored_meta ? *stored_meta : json::Value()) == meta)) changes.push_back("meta", meta);
      if (!realizes.empty())
        if (const json::Value* stored = features::field(r, "realizes"); !stored || !(*stored == json::Value(realizes)))
          changes.push_back("realizes", json::Value(realizes));
      std::optional<std::string> title;
      if (const json::Value* src = features::field(r, "source"); src && src->is_string() && src->as_string() == "scan") {
        const json::Value* t = r.find("title");
        if (!t || !t->is_string() || t->as_string() != n->title) title = n->title;
        if (n->summary)
          if (const json::Value* s = features::field(r, "summary"); !s || !s->is_string() || s->as_string() != *n->summary)
            changes.push_back("summary", *n->summary);
      }
      const json::Value* stored_source = features::field(r, "source");
      const bool source_same = stored_source && stored_source->is_string() && stored_source->as_string() == "scan";
      if (changes.size() == 1 && !title && source_same) {
        ++unchanged;
        continue;
      }
      if (dry_run) {
        updated.push_back(id);
        continue;
      }
      json::Object patch{{"fields", json::Value(std::move(changes))}};
      if (title) patch.push_back("title", *title);
      auto done = features::patch_feature(root, project_id, r, std::move(patch));
      if (done)
        updated.push_back(id);
      else
        errors.push_back(id + ": " + change_message_scan(done.error()));
      continue;
    }
    json::Object fields{{"kind", n->kind},
                        {"parent", parent ? json::Value(*parent) : json::Value()},
                        {"status", "done"},
                        {"source", "scan"},
                        {"key", n->key},
                        {"confidence", 1.0}};
    if (n->route) fields.push_back("route", *n->route);
    if (n->summary) fields.push_back("summary", *n->summary);
    json::Object parts;
    for (std::string_view group : features::PART_GROUPS)
      if (auto it = n->parts.find(std::string(group)); it != n->parts.end() && !it->second.empty()) {
        json::Array list;
        for (const std::string& ref : it->second) list.emplace_back(json::Object{{"ref", ref}});
        parts.push_back(std::string(group), json::Value(std::move(list)));
      }
    if (!parts.empty()) fields.push_back("parts", json::Value(std::move(parts)));
    if (n->meta) fields.push_back("meta", json::Value(*n->meta));
    if (!realizes.empty()) fields.push_back("realizes", json::Value(std::move(realizes)));
    if (dry_run) {
      created.push_back(n->key);
      id_of_key[n->key] = "(new " + n->key + ")";
      continue;
    }
    auto made = collections::create(root, project_id, features::COLLECTION,
                                    json::Object{{"title", n->title}, {"fields", json::Value(std::move(fields))}});
    if (!made) {
      errors.push_back(n->key + ": " + change_message_scan(made.error()));
      continue;
    }
    const json::Value* rec = made->find("record");
    const std::string id(features::record_id(rec ? *rec : *made));
    created.push_back(id);
    id_of_key[n->key] = id;
  }

  // Records of nodes the code no longer has.
  for (const json::Value& r : records) {
    const json::Value* k = features::field(r, "key");
    if (!k || !k->is_string() || !is_system_key_scan(k->as_string()) || at_key.contains(k->as_string())) continue;
    if (features::node_status(r) == "retired") continue;
    const std::string id(features::record_id(r));
    const json::Value* locked = features::field(r, "locked");
    if (locked && locked->is_bool() && locked->as_bool()) {
      kept.push_back(id);
      continue;
    }
    if (dry_run) {
      retired.push_back(id);
      continue;
    }
    auto done = features::patch_feature(root, project_id, r,
                                        json::Object{{"fields", json::Value(json::Object{{"status", "retired"}, {"source", "scan"}})}});
    if (done)
      retired.push_back(id);
    else
      errors.push_back(id + ": " + change_message_scan(done.error()));
  }

  std::uint64_t navigates_added = 0, navigates_retired = 0;
  std::optional<json::Value> links;
  if (!dry_run) {
    // Navigation links of pages and sections, with why each holds.
    auto now = features::load_records(root, project_id);
    if (!now) {
      errors.emplace_back("the feature tree could not be read for its links");
    } else {
      std::unordered_map<std::string, const json::Value*> by_id;
      for (const json::Value& r : *now) by_id.emplace(std::string(features::record_id(r)), &r);
      for (const Node& n : nodes) {
        if (n.kind != "page" && n.kind != "section") continue;
        auto idit = id_of_key.find(n.key);
        if (idit == id_of_key.end() || !by_id.contains(idit->second)) continue;
        const json::Value& r = *by_id.at(idit->second);
        const json::Value* locked = features::field(r, "locked");
        if (locked && locked->is_bool() && locked->as_bool()) continue;
        std::vector<std::pair<std::string, std::string>> derived;
        for (const NavEdge& e : n.navigates)
          if (auto t = id_of_key.find(e.target); t != id_of_key.end() && t->second != idit->second) derived.emplace_back(t->second, e.reason);
        const json::Value* stored_nav = features::field(r, "navigatesTo");
        const json::Value* stored_via = features::field(r, "via");
        std::vector<std::string> nav = features::string_list(stored_nav);
        json::Value via = stored_via && stored_via->is_object() ? *stored_via : json::Value(json::Object{});
        const std::string at = time::now_rfc3339();
        auto has = [&](const std::string& id) { return std::find(nav.begin(), nav.end(), id) != nav.end(); };
        std::set<std::string> derived_ids;
        for (const auto& [target, reason] : derived) {
          derived_ids.insert(target);
          json::Value* entry = via.as_object().find("navigates_to:" + target);
          const json::Object* e = entry ? entry->get_object() : nullptr;
          auto member = [&](std::string_view k) -> const json::Value* { return e ? e->find(k) : nullptr; };
          const json::Value* removed = member("removed");
          const json::Value* by = member("by");
          const bool by_scan = by && by->is_string() && by->as_string() == "scan";
          auto add = [&] {
            nav.push_back(target);
            via.as_object().set("navigates_to:" + target, json::Value(json::Object{{"by", "scan"}, {"reason", reason}, {"confidence", 1.0}, {"at", at}}));
            ++navigates_added;
          };
          if (!e) {
            if (!has(target)) add();
          } else if (removed && removed->is_bool() && removed->as_bool()) {
          } else if (has(target)) {
            if (by_scan) {
              const json::Value* old_reason = member("reason");
              if (!old_reason || !old_reason->is_string() || old_reason->as_string() != reason) entry->as_object().set("reason", reason);
            }
          } else if (by_scan) {
            *entry = json::Value(json::Object{{"removed", true}, {"by", "person"}, {"at", at}});
          } else {
            add();
          }
        }
        for (auto it = nav.begin(); it != nav.end();) {
          const json::Value* entry = via.as_object().find("navigates_to:" + *it);
          const json::Value* by = entry && entry->is_object() ? entry->find("by") : nullptr;
          if (!derived_ids.contains(*it) && by && by->is_string() && by->as_string() == "scan") {
            via.as_object().erase("navigates_to:" + *it);
            it = nav.erase(it);
            ++navigates_retired;
          } else {
            ++it;
          }
        }
        const json::Value nav_value = texts_scan(nav);
        const bool same_nav = stored_nav ? *stored_nav == nav_value : nav.empty();
        const bool same_via = stored_via ? *stored_via == via : via.as_object().empty();
        if (same_nav && same_via) continue;
        const json::Value* src = features::field(r, "source");
        auto w = features::patch_feature(
            root, project_id, r,
            json::Object{{"fields", json::Value(json::Object{{"navigatesTo", nav_value}, {"via", via},
                                                             {"source", src && src->is_string() ? *src : json::Value("scan")},
                                                             {"locked", false}})}});
        if (!w) errors.push_back(idit->second + ": " + change_message_scan(w.error()));
      }
    }
    // The tasks and PRD sections that belong to each feature.
    auto linked = linker::link_features(root, project_id);
    if (!linked) return fail(std::move(linked.error().message));
    links = std::move(*linked);
    // The owners of every feature from the history and the tasks.
    if (auto owned = owners::refresh_owners(root, project_id); !owned) return fail(std::move(owned.error().message));
    json::Array scanners;
    for (const auto& s : scanned.scanners) scanners.emplace_back(s);
    auto logged = changelog::append(root, project_id, "feature_scan",
                                    json::Value(json::Object{{"created", std::uint64_t(created.size())},
                                                             {"updated", std::uint64_t(updated.size())},
                                                             {"retired", std::uint64_t(retired.size())},
                                                             {"kept", std::uint64_t(kept.size())},
                                                             {"scanners", json::Value(std::move(scanners))}}));
    if (!logged) return std::unexpected(to_error(logged.error().message));
  }
  json::Array tried;
  for (std::string_view t : TRIED) tried.emplace_back(t);
  json::Object report{{"root", folder->string()},
                      {"folders", texts_scan({"."})},
                      {"app", json::Value()},
                      {"tried", json::Value(std::move(tried))},
                      {"scanners", texts_scan(scanned.scanners)},
                      {"candidates", std::uint64_t(nodes.size())},
                      {"created", texts_scan(created)},
                      {"updated", texts_scan(updated)},
                      {"retired", texts_scan(retired)},
                      {"kept", texts_scan(kept)},
                      {"unchanged", unchanged}};
  if (!errors.empty()) report.push_back("errors", texts_scan(errors));
  if (links) report.push_back("links", std::move(*links));
  report.push_back("navigatesAdded", navigates_added);
  report.push_back("navigatesRetired", navigates_retired);
  report.push_back("dryRun", dry_run);
  report.push_back("at", time::now_rfc3339());
  return json::Value(std::move(report));
}

}  // namespace rez::features_scan
