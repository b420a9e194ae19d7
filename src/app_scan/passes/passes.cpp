/*
 * Sorts an application's files into layers and builds a guided tour of them by fixed rules,
 * without asking a model. folder_layers starts from nothing, while place_new_files keeps given
 * layers and finds a place for the files they lack; both judge a file by the words in its path or
 * by its node type. Layers are matched by the id that layer_id makes from their name, so a layer
 * with the same name from another source is joined and not doubled. heuristic_tour then orders
 * files by the edges between them and groups them by layer. The JSON records of layers, tour steps
 * and overviews are here too.
 */
#include "app_scan/passes/passes.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::passes {

// No field is marked as defaulted here, unlike in the two records below. The record is built at
// the first call and shared from then on, so callers may keep the reference.
const json::Record<Layer>& Layer::json_record() {
  static const auto r = json::record<Layer>(
      "Layer", json::field("id", &Layer::id), json::field("name", &Layer::name),
      json::field("description", &Layer::description), json::field("nodeIds", &Layer::node_ids));
  return r;
}

const json::Record<TourStep>& TourStep::json_record() {
  using T = TourStep;
  // A missing key leaves its field at the default, so a partly filled step can still be read. An
  // empty language lesson is left out when the step is written.
  static const auto r = json::record<T>(
      "TourStep", json::field("order", &T::order).defaulted(), json::field("title", &T::title).defaulted(),
      json::field("description", &T::description).defaulted(), json::field("nodeIds", &T::node_ids).defaulted(),
      json::field("languageLesson", &T::language_lesson).defaulted().skip_if_empty());
  return r;
}

const json::Record<Overview>& Overview::json_record() {
  using O = Overview;
  static const auto r = json::record<O>("Overview", json::field("purpose", &O::purpose).defaulted(),
                                        json::field("howBuilt", &O::how_built).defaulted(),
                                        json::field("howItRuns", &O::how_it_runs).defaulted());
  return r;
}

namespace {

// The views point at string literals, which last as long as the program; words built at run time
// would need an owner.
struct KeywordRowPasses {
  CatalogueLayer layer;
  std::vector<std::string_view> words;
};

// The order of the rows is their priority, because layer_of_path tries one row against the whole
// path before the next. "services/api/x.ts" goes to the API Layer although "services" comes first
// in the path. Moving a row can therefore move files to another layer.
const std::vector<KeywordRowPasses>& keyword_rows_passes() {
  static const std::vector<KeywordRowPasses> rows = {
      {{"API Layer", "HTTP endpoints, route handlers, and API controllers"},
       {"routes", "controller", "handler", "endpoint", "api"}},
      {{"Service Layer", "Business logic and application services"}, {"service", "usecase", "use-case", "business"}},
      {{"Data Layer", "Data models, database access, and persistence"},
       {"model", "entity", "schema", "database", "db", "migration", "repository", "repo"}},
      {{"UI Layer", "User interface components and views"},
       {"component", "view", "page", "screen", "layout", "widget", "ui"}},
      {{"Middleware Layer", "Request/response middleware and interceptors"},
       {"middleware", "interceptor", "guard", "filter", "pipe"}},
      {{"External Services", "External service integrations, SDKs, and third-party adapters"},
       {"client", "integration", "external", "sdk", "vendor", "adapter"}},
      {{"Background Tasks", "Background workers, job processors, and scheduled tasks"},
       {"worker", "job", "queue", "cron", "consumer", "processor", "scheduler", "background"}},
      {{"Utility Layer", "Shared utilities, helpers, and common libraries"}, {"util", "helper", "lib", "common", "shared"}},
      {{"Test Layer", "Test files and test utilities"},
       {"test", "spec", "__test__", "__spec__", "__tests__", "__specs__"}},
      {{"Configuration Layer", "Application configuration and environment settings"}, {"config", "setting", "env"}},
  };
  return rows;
}

// Taken for files that neither their path nor their type can place.
constexpr CatalogueLayer kCorePasses{"Core", "Core application files"};

std::string path_of_passes(const assemble::MapNode& n) { return n.file_path ? *n.file_path : std::string(); }

// A file at the root gives an empty string, so all root files share one folder.
std::string folder_of_passes(const std::string& p) {
  const auto s = p.rfind('/');
  return s == std::string::npos ? std::string() : p.substr(0, s);
}

// A path without "/" is returned whole, so a root file counts under its own name and shares no top
// folder with other root files.
std::string top_of_passes(const std::string& p) {
  const auto s = p.find('/');
  return s == std::string::npos ? p : p.substr(0, s);
}

std::string join_names_passes(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

}  // namespace

// Compares whole path segments with the keywords, ignoring ASCII case and allowing one extra "s".
// "src/Utils/x.ts" matches "util", but "service.ts" does not match "service", since the extension
// is part of the segment. Nothing is returned when no row matches.
std::optional<CatalogueLayer> layer_of_path(std::string_view raw) {
  std::string p(raw);
  std::replace(p.begin(), p.end(), '\\', '/');
  p = text::ascii_lower(p);
  // The segments are views into p, so p must have its final form by now and stay unchanged until
  // the search is over.
  std::vector<std::string_view> segs;
  std::size_t at = 0;
  while (true) {
    const auto s = p.find('/', at);
    // Without a further "/" the rest of the path is the last segment. An empty path gives one
    // empty segment, which matches no keyword.
    segs.push_back(std::string_view(p).substr(at, s == std::string::npos ? std::string::npos : s - at));
    if (s == std::string::npos) break;
    at = s + 1;
  }
  for (const auto& row : keyword_rows_passes())
    for (auto seg : segs)
      for (auto w : row.words)
        if (seg == w || (seg.size() == w.size() + 1 && seg.starts_with(w) && seg.back() == 's')) return row.layer;
  return std::nullopt;
}

// Places nodes that are not of type "file". The configuration and data layers have the same names
// as in the keyword rows, so these nodes land in the same layer as files matched by path; a
// changed name must be changed in both places.
std::optional<CatalogueLayer> layer_of_kind(std::string_view t) {
  if (t == "config") return CatalogueLayer{"Configuration Layer", "Application configuration and environment settings"};
  if (t == "schema") return CatalogueLayer{"Data Layer", "Data models, database access, and persistence"};
  if (t == "service" || t == "pipeline" || t == "resource")
    return CatalogueLayer{"Infrastructure", "Containers, workers' deployment settings, CI pipelines and cloud resources"};
  if (t == "document") return CatalogueLayer{"Documentation", "Project documentation, guides and references"};
  return std::nullopt;
}

// Counts characters and not bytes, so a character of several bytes is not cut in half. The dots
// come on top: a text that is cut ends up with n + 3 characters.
std::string clip(std::string_view t, std::size_t n) {
  if (text::char_count(t) <= n) return std::string(t);
  return std::string(text::truncate_chars(t, n)) + "...";
}

// Keeps ASCII letters, lowered, and digits; each run of anything else becomes one "-", with none
// at the start. "Billing & Co." gives "billing-co". A name without any ASCII letter or digit gives
// "x", so the result is not empty, but different names can share a slug.
std::string slug(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto d = text::decode_step(name.substr(i));
    // A step of length 0 still moves on by one byte, or the loop would not end.
    i += d.len ? d.len : 1;
    const char32_t c = d.cp;
    if (d.valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      out.push_back(static_cast<char>(c));
    else if (d.valid && c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if (!out.empty() && out.back() != '-')
      out.push_back('-');
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return "x";
  // The slug is pure ASCII, so cutting by bytes cannot split a character.
  if (out.size() > 60) out.resize(60);
  return out;
}

std::string layer_id(std::string_view name) { return "layer:" + slug(name); }

// Each file node goes into exactly one layer, and the layers come in the order in which their
// first file appears. Nodes of type "file" are judged by path; the others by type first and then
// by path, with Core for what is left.
std::vector<Layer> folder_layers(const std::vector<assemble::MapNode>& nodes) {
  std::vector<Layer> out;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& n : nodes) {
    if (!assemble::is_file_node(n)) continue;
    const std::string p = path_of_passes(n);
    std::optional<CatalogueLayer> l = n.type == "file" ? layer_of_path(p) : layer_of_kind(n.type);
    if (!l && n.type != "file") l = layer_of_path(p);
    const CatalogueLayer c = l ? *l : kCorePasses;
    const std::string id = layer_id(c.name);
    // The index offered is the one a new layer would get. If the id is known, emplace changes
    // nothing and returns the index stored before.
    auto [it, fresh] = at.emplace(id, out.size());
    if (fresh) out.push_back({id, std::string(c.name), std::string(c.description), {}});
    out[it->second].node_ids.push_back(n.id);
  }
  return out;
}

// Returns the layers with the missing files added, and how many were added. A new file follows the
// majority of its own folder, then of its top folder, then the layer its path or type suggests,
// then the largest layer. The votes are counted before any file is placed, so new files do not
// sway one another. Layers are addressed by index throughout, which is why none may be removed
// before the end.
std::pair<std::vector<Layer>, std::size_t> place_new_files(std::vector<Layer> layers,
                                                           const std::vector<assemble::MapNode>& nodes) {
  std::vector<const assemble::MapNode*> files;
  std::unordered_map<std::string, const assemble::MapNode*> by_id;
  for (const auto& n : nodes)
    if (assemble::is_file_node(n)) {
      files.push_back(&n);
      by_id.emplace(n.id, &n);
    }
  std::unordered_set<std::string> placed;
  std::map<std::string, std::map<std::size_t, std::size_t>> by_folder, by_top;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto& ids = layers[i].node_ids;
    // Ids of files that are gone must be dropped first, as by_id.at below would throw on them.
    std::erase_if(ids, [&](const std::string& id) { return !by_id.contains(id); });
    for (const auto& id : ids) {
      placed.insert(id);
      const std::string p = path_of_passes(*by_id.at(id));
      ++by_folder[folder_of_passes(p)][i];
      ++by_top[top_of_passes(p)][i];
    }
  }
  // The votes hold at least one entry, since a folder is entered only when a file is counted for
  // it. A tie goes to the layer with the lower index: {0: 2, 1: 2} gives 0.
  auto best_of = [](const std::map<std::size_t, std::size_t>& votes) {
    std::size_t best = votes.begin()->first, count = 0;
    for (const auto& [i, n] : votes)
      if (n > count) best = i, count = n;
    return best;
  };
  std::size_t count = 0;
  for (const auto* f : files) {
    if (placed.contains(f->id)) continue;
    const std::string p = path_of_passes(*f);
    std::optional<std::size_t> target;
    // A folder that already has layered files decides alone; the top folder is asked only when the
    // file's own folder has none.
    if (auto it = by_folder.find(folder_of_passes(p)); it != by_folder.end()) {
      target = best_of(it->second);
    } else if (auto jt = by_top.find(top_of_passes(p)); jt != by_top.end()) {
      target = best_of(jt->second);
    } else {
      const auto l = f->type == "file" ? layer_of_path(p) : layer_of_kind(f->type);
      const std::string id = layer_id(l ? l->name : kCorePasses.name);
      for (std::size_t i = 0; i < layers.size() && !target; ++i)
        if (layers[i].id == id) target = i;
      // The suggested layer does not exist, so the file joins the largest one, counting files
      // placed earlier in this loop. Because of ">=" a tie goes to the later layer: sizes 3, 5, 5
      // give index 2.
      if (!target && !layers.empty()) {
        std::size_t best = 0;
        for (std::size_t i = 0; i < layers.size(); ++i)
          if (layers[i].node_ids.size() >= layers[best].node_ids.size()) best = i;
        target = best;
      }
    }
    if (target) {
      layers[*target].node_ids.push_back(f->id);
    } else {
      // Reached only when there are no layers at all. The Core layer made here then takes every
      // later file as well, since there are no votes and it is the only layer to fall back on.
      layers.push_back({layer_id(kCorePasses.name), std::string(kCorePasses.name),
                        std::string(kCorePasses.description), {f->id}});
    }
    ++count;
  }
  // Done last, so that a layer that lost all its files can still be given new ones.
  std::erase_if(layers, [](const Layer& l) { return l.node_ids.empty(); });
  return {std::move(layers), count};
}

// Puts the files in an order where a file follows those that point to it, as far as cycles allow,
// then cuts that order into steps: one a layer if the layers name any node, otherwise three files
// a step. No file nodes means no steps.
std::vector<TourStep> heuristic_tour(const std::vector<assemble::MapNode>& nodes,
                                     const std::vector<assemble::MapEdge>& edges, const std::vector<Layer>& layers) {
  std::vector<const assemble::MapNode*> files;
  std::unordered_map<std::string, std::size_t> pos;
  for (const auto& n : nodes)
    if (assemble::is_file_node(n)) {
      pos.emplace(n.id, files.size());
      files.push_back(&n);
    }
  std::vector<TourStep> steps;
  if (files.empty()) return steps;
  std::vector<std::size_t> incoming(files.size(), 0);
  std::vector<std::vector<std::size_t>> next(files.size());
  for (const auto& e : edges) {
    auto s = pos.find(e.source), t = pos.find(e.target);
    // Edges with an end that is not a file node are left out, or they would hold a file back for a
    // node that is not visited.
    if (s == pos.end() || t == pos.end()) continue;
    // A repeated edge is counted here and listed in next, so the count still comes down to 0 when
    // its source is visited.
    ++incoming[t->second];
    next[s->second].push_back(t->second);
  }
  std::deque<std::size_t> queue;
  // The walk starts from the files nothing points to, in the map's order.
  for (std::size_t i = 0; i < files.size(); ++i)
    if (incoming[i] == 0) queue.push_back(i);
  std::vector<bool> visited(files.size(), false);
  std::vector<std::size_t> order;
  while (!queue.empty()) {
    const auto i = queue.front();
    queue.pop_front();
    if (visited[i]) continue;
    visited[i] = true;
    order.push_back(i);
    for (auto j : next[i]) {
      if (incoming[j] > 0) --incoming[j];
      // A file joins the queue once the last file pointing to it has been visited. With edges A to
      // B, A to C and B to C, the order is A, B, C.
      if (incoming[j] == 0) queue.push_back(j);
    }
  }
  // Files in a cycle, and those reached only through one, do not get down to 0; they follow here
  // in the map's order so that none is lost.
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!visited[i]) order.push_back(i);

  std::unordered_map<std::string, std::size_t> layer_of;
  // For a file named by several layers the last one counts, so it appears in one step only.
  for (std::size_t l = 0; l < layers.size(); ++l)
    for (const auto& id : layers[l].node_ids) layer_of[id] = l;
  if (!layer_of.empty()) {
    std::vector<std::size_t> layer_order;
    std::map<std::size_t, std::vector<const assemble::MapNode*>> groups;
    std::vector<const assemble::MapNode*> loose;
    for (auto i : order) {
      auto it = layer_of.find(files[i]->id);
      if (it == layer_of.end()) {
        loose.push_back(files[i]);
        continue;
      }
      auto& g = groups[it->second];
      // A layer takes its place in the tour when its first file comes up in the walk, not by its
      // position in the given list.
      if (g.empty()) layer_order.push_back(it->second);
      g.push_back(files[i]);
    }
    // Shows at most the first five files of a group, and adds name and id together so that the
    // text and the linked nodes agree.
    auto first_five = [](const std::vector<const assemble::MapNode*>& g, std::vector<std::string>& names,
                         std::vector<std::string>& ids) {
      for (std::size_t k = 0; k < g.size() && k < 5; ++k) {
        names.push_back(g[k]->name);
        ids.push_back(g[k]->id);
      }
    };
    for (auto l : layer_order) {
      TourStep s;
      s.title = layers[l].name;
      // Full stops at the end of the description are removed, because the text joined on below
      // brings its own.
      std::string d = layers[l].description;
      while (!d.empty() && d.back() == '.') d.pop_back();
      std::vector<std::string> names;
      first_five(groups[l], names, s.node_ids);
      s.description = d + ". Key files: " + join_names_passes(names) + ".";
      steps.push_back(std::move(s));
    }
    // Files that no layer names share one step after all the layers.
    if (!loose.empty()) {
      TourStep s;
      s.title = "Supporting Components";
      std::vector<std::string> names;
      first_five(loose, names, s.node_ids);
      s.description = "Additional supporting files: " + join_names_passes(names) + ".";
      steps.push_back(std::move(s));
    }
  } else {
    // Seven files give steps of 3, 3 and 1; the inner loop stops at the end of the list.
    for (std::size_t at = 0, k = 1; at < order.size(); at += 3, ++k) {
      TourStep s;
      s.title = "Step " + std::to_string(k) + ": Code Walkthrough";
      std::vector<std::string> parts;
      for (std::size_t j = at; j < order.size() && j < at + 3; ++j) {
        const auto* n = files[order[j]];
        parts.push_back(n->name + " (" + clip(n->summary, 80) + ")");
        s.node_ids.push_back(n->id);
      }
      std::string d;
      for (std::size_t j = 0; j < parts.size(); ++j) d += (j ? "; " : "") + parts[j];
      s.description = "Exploring: " + d + ".";
      steps.push_back(std::move(s));
    }
  }
  // The cut comes before the numbering, so order runs from 1 without gaps up to 15 at most.
  // Without layers that covers the first 45 files.
  if (steps.size() > 15) steps.resize(15);
  for (std::size_t i = 0; i < steps.size(); ++i) steps[i].order = i + 1;
  return steps;
}

}  // namespace rez::passes
