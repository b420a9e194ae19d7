/*
 * Runs three model passes over the file nodes of a map: product features, architectural layers and
 * a guided tour. Each pass writes the files into a prompt and calls ask_answer with a check that
 * reads the reply into a typed record and keeps it in a local; without an accepted reply the pass
 * returns early with the reason. The checks let partly wrong ids through, so the code after the
 * call removes or skips ids that are not in the graph. Folders named in an answer are turned into
 * files by the directory part of the path. The features travel on as JSON, which prune_features
 * trims, feature_count counts and feature_nodes turns into nodes and edges.
 */
#include "app_scan/passes/model_passes.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "app_scan/redact/redact.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::passes {

namespace {

// The keys of the sample must match LayerAnswer. The rule of one layer per file is enforced in
// layers_pass, where the first claim wins; the number of layers is a request to the model and is
// not checked.
constexpr std::string_view kLayersInstructionsModelPasses = R"(<!-- the layers pass -->
You group the files of a software repository into architectural layers for a map of its code. You are given the files with a one-line summary each, and a suggestion made from folder names.

Name three to eight layers a newcomer would recognise (for example Interface, API, Core, Data, Infrastructure). Put every file into exactly one layer, by its id as given; a whole folder may be named in `folders` instead of listing its files.

Answer with one JSON object and nothing else:
{"layers":[{"name":"...","description":"...","nodeIds":["<file id as given>"],"folders":["<folder>"]}]})";

// tour_pass holds the answer to looser bounds than this text: it takes three stops on real ids, or
// fewer in a tiny repository, and cuts after 15. The `order` the model sends is overwritten by the
// position among the stops kept.
constexpr std::string_view kTourInstructionsModelPasses = R"(<!-- the tour pass -->
You write the overview of a software repository and a guided tour of its code for a newcomer. You are given its files with a summary each, the candidate entry points and the layers.

Write `purpose` (what the application is for), `howBuilt` (its languages, frameworks and structure) and `howItRuns` (how it starts and serves), each one or two sentences, and 5 to 15 tour stops in reading order, each naming the node ids to look at, by their ids as given.

Answer with one JSON object and nothing else:
{"purpose":"...","howBuilt":"...","howItRuns":"...","steps":[{"order":1,"title":"...","description":"...","nodeIds":["<id as given>"],"languageLesson":"..."}]})";

std::string join_model_passes(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

// Elements that are not strings are passed over, and a missing or mistyped list gives an empty
// result.
std::vector<std::string> texts_model_passes(const json::Value& o, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* a = o.find(key); a && a->is_array())
    for (const auto& x : a->as_array())
      if (x.is_string()) out.push_back(x.as_string());
  return out;
}


// Gives "src/api" for "src/api/users.ts" and "." for "main.go". An empty path also gives ".", so a
// file node without a path is counted with the root files.
std::string folder_model_passes(const std::string& p) {
  const auto s = p.rfind('/');
  return s == std::string::npos ? std::string(".") : p.substr(0, s);
}

// The counts asked for here are guidance to the model; features_pass keeps as many areas, features
// and capabilities as come back.
constexpr std::string_view kFeaturesInstructionsModelPasses = R"(<!-- the features pass -->
You describe what a software application does for its users, as product areas with their features and the capabilities of each feature. You are given its files with a summary each.

Name two to eight areas; give each feature the file ids that implement it, by their ids as given, and two to five capabilities (short verb phrases) with their files. Reuse the previous names where they still fit.

Answer with one JSON object and nothing else:
{"areas":[{"name":"...","summary":"...","features":[{"name":"...","summary":"...","files":["<file id>"],"capabilities":[{"name":"...","summary":"...","files":["<file id>"]}]}]}]})";

// A missing or mistyped value reads as empty text, so an area without a name still gets a node.
std::string text_or_model_passes(const json::Value& o, std::string_view k) {
  const auto* v = o.find(k);
  return v && v->is_string() ? v->as_string() : std::string();
}

// "<id>", else "<id>~2", "<id>~3" ... the first one not taken.
std::string unique_id_model_passes(std::set<std::string>& taken, const std::string& id) {
  std::string out = id;
  for (int n = 2; taken.contains(out); ++n) out = id + "~" + std::to_string(n);
  taken.insert(out);
  return out;
}

}  // namespace

// Lists under each folder the files that lie directly in it: one in "src/api/v1" is not found
// under "src/api". Root files are under ".", and within a folder the order of `nodes` is kept.
FolderIndex folder_index(const std::vector<assemble::MapNode>& nodes) {
  FolderIndex out;
  for (const auto& n : nodes)
    if (assemble::is_file_node(n)) out[folder_model_passes(n.file_path.value_or(""))].push_back(n.id);
  return out;
}

// Leaves `ids` sorted, without duplicates and made up of known files plus those of the named
// folders. Files added from `folders` are not compared with `app_files`, so both should be made
// from the same nodes, as features_pass does.
void clean_feature_file_ids(const std::unordered_set<std::string>& app_files, const FolderIndex& folders,
                            std::vector<std::string>& ids, const std::vector<std::string>& folder_names,
                            std::vector<std::string>& warnings) {
  const std::size_t before = ids.size();
  std::erase_if(ids, [&](const std::string& id) { return !app_files.contains(id); });
  // The count covers ids removed on the line above, repeated ones included. A folder that is not
  // in the index is skipped without a warning.
  if (ids.size() < before)
    warnings.push_back(std::to_string(before - ids.size()) +
                       " file ids a feature named are not files of the application: dropped");
  // Trailing slashes come off because the index keys have none: "src/api/" is looked up as
  // "src/api". The rest has to match exactly.
  for (std::string_view name : folder_names) {
    while (name.ends_with('/')) name.remove_suffix(1);
    const auto it = folders.find(std::string(name));
    if (it == folders.end()) continue;
    // At most 50 files are taken from each named folder, the first in node order, so that one
    // broad folder does not flood a feature.
    for (std::size_t i = 0; i < it->second.size() && i < 50; ++i) ids.push_back(it->second[i]);
  }
  // std::unique removes neighbours only, hence the sort before it. A file that was named and also
  // lies in a named folder ends up in the list once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

const json::Record<Capability>& Capability::json_record() {
  using C = Capability;
  static const auto r = json::record<C>("Capability", json::field("name", &C::name).defaulted(),
                                        json::field("summary", &C::summary).defaulted(),
                                        json::field("files", &C::files).defaulted());
  return r;
}

// `folders` is written back with the rest, but feature_nodes reads `files` alone, so folders have
// to be expanded into `files` before that.
const json::Record<Feature>& Feature::json_record() {
  using F = Feature;
  static const auto r = json::record<F>(
      "Feature", json::field("name", &F::name).defaulted(), json::field("summary", &F::summary).defaulted(),
      json::field("files", &F::files).defaulted(), json::field("folders", &F::folders).defaulted(),
      json::field("capabilities", &F::capabilities).defaulted());
  return r;
}

const json::Record<Area>& Area::json_record() {
  static const auto r = json::record<Area>("Area", json::field("name", &Area::name).defaulted(),
                                           json::field("summary", &Area::summary).defaulted(),
                                           json::field("features", &Area::features).defaulted());
  return r;
}

// An object without `areas` fits this record as an empty set; it is the check in features_pass
// that refuses it.
const json::Record<FeatureSet>& FeatureSet::json_record() {
  static const auto r = json::record<FeatureSet>("FeatureSet", json::field("areas", &FeatureSet::areas).defaulted());
  return r;
}

// Sends every file node, asks for areas, then cleans the file lists of features and their
// capabilities. The earlier names go into the prompt as a hint and are not compared with the
// answer. On failure the usage and the meter's warnings are still returned.
FeaturesResult features_pass(const ScanContext& ctx, const std::vector<assemble::MapNode>& nodes,
                             const std::vector<std::string>& previous_names) {
  FeaturesResult out;
  json::Array ids;
  std::vector<std::string> lines;
  for (const auto& n : nodes)
    if (assemble::is_file_node(n)) {
      ids.emplace_back(n.id);
      lines.push_back(n.id + " | " + clip(n.summary, 160));
    }
  std::vector<std::string> headers{"Application: " + ctx.name, "Frameworks: " + join_model_passes(ctx.frameworks)};
  if (!previous_names.empty()) headers.push_back("Previous areas and features: " + join_model_passes(previous_names));
  const json::Value request = json::Object{{"fileIds", std::move(ids)}};
  model::ScanModelRequest req{system_prompt(kFeaturesInstructionsModelPasses),
                              build_prompt(headers, {}, lines, request), "features", 6000};
  // The answer is used only as the record reads it, or not at all.
  std::optional<FeatureSet> answer;
  // Runs once per attempt that yields an object, and clears `answer` so that only the attempt just
  // read can fill it. The returned text is the reason the model is given when it is asked again.
  auto check = [&](const json::Value& v) -> std::optional<std::string> {
    answer.reset();
    auto read = json::from_value<FeatureSet>(v);
    if (!read) return "the JSON does not fit the schema: " + read.error().detail();
    // none_of is true for an empty list, so this also refuses an answer without areas. File ids
    // are not looked at here, since unknown ones are dropped later with a warning.
    if (std::none_of(read->areas.begin(), read->areas.end(), [](const Area& a) { return !a.features.empty(); }))
      return std::string("no area has a feature");
    answer = std::move(*read);
    return std::nullopt;
  };
  auto asked = ask_answer(*ctx.model, ctx.meter, req, "features", "", check, ctx.may_call_again);
  out.usage = asked.usage;
  out.notes = asked.warnings;
  if (!asked.answer || !answer) {
    out.failure = asked.failure;
    return out;
  }
  // Kept as the records write them, every key present; a feature's files
  // are the application's own, with those of the folders it names.
  std::unordered_set<std::string> app_files;
  for (const auto& n : nodes)
    if (assemble::is_file_node(n)) app_files.insert(n.id);
  // Built once and shared by all features, so that naming a folder costs one lookup instead of a
  // walk over the nodes.
  const FolderIndex folders = folder_index(nodes);
  auto clean = [&](std::vector<std::string>& ids, const std::vector<std::string>& folder_names) {
    clean_feature_file_ids(app_files, folders, ids, folder_names, out.notes);
  };
  for (auto& a : answer->areas)
    for (auto& f : a.features) {
      clean(f.files, f.folders);
      // A capability has no folder list in its record, so its files are only filtered, sorted and
      // freed of duplicates.
      for (auto& c : f.capabilities) clean(c.files, {});
    }
  json::Array areas;
  for (const auto& a : answer->areas) areas.push_back(json::to_value(a));
  out.areas = json::Value(std::move(areas));
  return out;
}

// Removes file ids that are not in `node_ids`, along with entries that are not strings, from
// features and their capabilities. Features and areas stay even when their lists become empty. The
// JSON is changed in place, and parts of another shape are skipped.
void prune_features(json::Value& areas, const std::set<std::string>& node_ids) {
  auto prune = [&](json::Value& o) {
    if (auto* obj = o.get_object())
      if (auto* files = obj->find("files"); files && files->is_array())
        std::erase_if(files->as_array(),
                      [&](const json::Value& v) { return !v.is_string() || !node_ids.contains(v.as_string()); });
  };
  if (!areas.is_array()) return;
  for (auto& a : areas.as_array())
    if (auto* obj = a.get_object())
      if (auto* fs = obj->find("features"); fs && fs->is_array())
        for (auto& f : fs->as_array()) {
          prune(f);
          if (auto* fo = f.get_object())
            if (auto* cs = fo->find("capabilities"); cs && cs->is_array())
              for (auto& c : cs->as_array()) prune(c);
        }
}

// Counts features only, not areas or capabilities: two areas with three features and one feature
// give 4. An area without a `features` array adds nothing.
std::uint64_t feature_count(const json::Value& areas) {
  std::uint64_t n = 0;
  if (const auto* list = areas.get_array())
    for (const auto& a : *list)
      if (const auto* fs = a.find("features"); fs && fs->is_array()) n += fs->as_array().size();
  return n;
}

// Builds three levels whose ids grow with the path, then one page node per route. With the slugs
// "billing" and "invoices" the feature is "feature:billing/invoices", and its capabilities extend
// that path. File ids are used as edge sources without being looked up, so `areas` should have
// been cleaned against the graph first.
std::pair<std::vector<assemble::MapNode>, std::vector<assemble::MapEdge>> feature_nodes(
    const json::Value& areas, const std::vector<std::pair<std::string, std::string>>& routes) {
  std::vector<assemble::MapNode> nodes;
  std::vector<assemble::MapEdge> edges;
  std::set<std::string> taken;
  // Returns the id that was really given, which may carry a number. Callers must draw their edges
  // with this result and not with the id they asked for, or the edges of a repeated name would
  // land on the first node.
  auto make = [&](const std::string& id, const std::string& name, const std::string& summary, const char* kind,
                  const std::string& key) {
    assemble::MapNode n;
    n.id = unique_id_model_passes(taken, id);
    n.type = "feature";
    n.name = std::string(text::trim(name));
    n.summary = std::string(text::trim(summary));
    n.tags = {kind};
    // The key is stored as passed in and takes no number from unique_id_model_passes, so equally
    // named siblings differ in id but share a key.
    n.meta = json::Value(json::Object{{"kind", kind}, {"key", key}});
    nodes.push_back(n);
    return n.id;
  };
  auto implements = [&](const json::Value& o, const std::string& target) {
    for (const auto& f : texts_model_passes(o, "files")) edges.push_back(assemble::new_edge(f, target, "implements", 0.8));
  };
  if (const auto* list = areas.get_array())
    for (const auto& a : *list) {
      const std::string as = slug(text_or_model_passes(a, "name"));
      const std::string area = make("feature:" + as, text_or_model_passes(a, "name"),
                                    text_or_model_passes(a, "summary"), "area", "ua:area:" + as);
      if (const auto* fs = a.find("features"); fs && fs->is_array())
        for (const auto& f : fs->as_array()) {
          // The path is made of slugs, not of the area's final id, so a number given to a repeated
          // area does not appear in the ids below it.
          const std::string fp = as + "/" + slug(text_or_model_passes(f, "name"));
          const std::string feat = make("feature:" + fp, text_or_model_passes(f, "name"),
                                        text_or_model_passes(f, "summary"), "feature", "ua:feature:" + fp);
          edges.push_back(assemble::new_edge(area, feat, "contains", 1.0));
          implements(f, feat);
          if (const auto* cs = f.find("capabilities"); cs && cs->is_array())
            for (const auto& c : cs->as_array()) {
              const std::string cp = fp + "/" + slug(text_or_model_passes(c, "name"));
              const std::string cap = make("feature:" + cp, text_or_model_passes(c, "name"),
                                           text_or_model_passes(c, "summary"), "capability", "ua:capability:" + cp);
              edges.push_back(assemble::new_edge(feat, cap, "contains", 1.0));
              implements(c, cap);
            }
        }
    }
  // Pages share the `taken` set with the areas, and that matters: a feature with slug "about" in
  // an area with slug "route" already has the id "feature:route/about", so the page "/about" would
  // get "~2". The root route is spelled "/index" so that its id does not end in a bare slash.
  // Pages are tied to their file and to no area.
  for (const auto& [route, file] : routes) {
    const std::string page = make("feature:route" + (route == "/" ? std::string("/index") : route), route,
                                  "The page at " + route + ".", "page", "route:" + route);
    edges.push_back(assemble::new_edge(file, page, "implements", 0.8));
  }
  return {std::move(nodes), std::move(edges)};
}

// `name` is the one field without a default, because the layer's id is made from it. The other
// three may be absent.
const json::Record<LayerAnswer>& LayerAnswer::json_record() {
  using L = LayerAnswer;
  static const auto r = json::record<L>("LayerAnswer", json::field("name", &L::name),
                                        json::field("description", &L::description).defaulted(),
                                        json::field("nodeIds", &L::node_ids).defaulted(),
                                        json::field("folders", &L::folders).defaulted());
  return r;
}

// The list itself has no default, but an empty one still fits the record and is refused by the
// check in layers_pass.
const json::Record<LayersAnswer>& LayersAnswer::json_record() {
  static const auto r = json::record<LayersAnswer>("LayersAnswer", json::field("layers", &LayersAnswer::layers));
  return r;
}

// Asks for layers by file id or folder, gives each file to the first layer that claims it, merges
// layers with the same id, and lets place_new_files deal with the files nobody claimed. `previous`
// supplies names for the prompt only.
LayersResult layers_pass(const ScanContext& ctx, const std::vector<assemble::MapNode>& nodes,
                         const std::vector<Layer>& previous) {
  LayersResult out;
  std::vector<const assemble::MapNode*> files;
  std::unordered_set<std::string> file_ids;
  std::set<std::string> folders;
  for (const auto& n : nodes)
    if (assemble::is_file_node(n)) {
      files.push_back(&n);
      file_ids.insert(n.id);
      // Collected for the check below, which compares a folder as written: no slash at the end,
      // and "." for the root.
      folders.insert(folder_model_passes(n.file_path.value_or("")));
    }
  json::Array suggestion;
  // Only names and file counts are sent; repeating the file ids for each suggested layer would
  // lengthen the prompt for little gain.
  for (const auto& l : folder_layers(nodes))
    suggestion.push_back(json::Object{{"name", l.name}, {"files", l.node_ids.size()}});
  std::vector<std::string> headers{"Application: " + ctx.name, "Languages: " + join_model_passes(ctx.languages),
                                   "Frameworks: " + join_model_passes(ctx.frameworks),
                                   "A suggestion from folder names: " + json::write(json::Value(std::move(suggestion)))};
  if (!previous.empty()) {
    std::vector<std::string> names;
    for (const auto& l : previous) names.push_back(l.name);
    headers.push_back("The previous layers (keep their names where they still fit): " + join_model_passes(names));
  }
  std::vector<std::string> lines;
  json::Array ids;
  for (const auto* f : files) {
    lines.push_back(f->id + " | " + clip(f->summary, 160));
    ids.emplace_back(f->id);
  }
  const json::Value request = json::Object{{"fileIds", std::move(ids)}};
  model::ScanModelRequest req{system_prompt(kLayersInstructionsModelPasses), build_prompt(headers, {}, lines, request),
                              "layers", 4000};
  // The answer is used only as the record reads it, or not at all.
  std::optional<LayersAnswer> answer;
  auto check = [&](const json::Value& v) -> std::optional<std::string> {
    answer.reset();
    auto read = json::from_value<LayersAnswer>(v);
    if (!read) return "the JSON does not fit the schema: " + read.error().detail();
    if (read->layers.empty()) return std::string("no layers");
    // One layer with one known file or folder is enough to take the whole answer. The unknown
    // names in it have no effect later, and files left over are placed afterwards.
    for (const auto& l : read->layers) {
      const bool named = std::any_of(l.node_ids.begin(), l.node_ids.end(), [&](const auto& id) { return file_ids.contains(id); }) ||
                         std::any_of(l.folders.begin(), l.folders.end(), [&](const auto& f) { return folders.contains(f); });
      if (named) {
        // `l` refers into the value being moved away, so the loop must be left right after this.
        answer = std::move(*read);
        return std::nullopt;
      }
    }
    return std::string("no layer names a node id or a folder that was given");
  };
  auto asked = ask_answer(*ctx.model, ctx.meter, req, "layers", "", check, ctx.may_call_again);
  out.usage = asked.usage;
  out.notes = asked.warnings;
  if (!asked.answer || !answer) {
    out.failure = asked.failure;
    return out;
  }
  // Shared by all layers, which is what keeps a file in one layer. If the first layer names the
  // folder "src" and the second names the file "src/a.ts" by id, the file stays with the first.
  std::unordered_set<std::string> placed;
  for (const auto& l : answer->layers) {
    Layer layer;
    layer.name = l.name;
    layer.id = layer_id(layer.name);
    layer.description = l.description;
    // The order of the two tests matters: an unknown id stops at the first and is not entered in
    // `placed`. A repeated id fails the second.
    for (const auto& id : l.node_ids)
      if (file_ids.contains(id) && placed.insert(id).second) layer.node_ids.push_back(id);
    // Matches files that lie directly in the folder, not in folders below it. Ids were handled
    // first, so a file named both ways is added once.
    for (const auto& folder : l.folders)
      for (const auto* f : files)
        if (folder_model_passes(f->file_path.value_or("")) == folder && placed.insert(f->id).second)
          layer.node_ids.push_back(f->id);
    // Two names can lead to the same id. The files are then joined under the layer that came
    // first, which keeps its own name and description.
    auto same = std::find_if(out.layers.begin(), out.layers.end(), [&](const Layer& x) { return x.id == layer.id; });
    if (same != out.layers.end())
      same->node_ids.insert(same->node_ids.end(), layer.node_ids.begin(), layer.node_ids.end());
    else
      out.layers.push_back(std::move(layer));
  }
  // The layers are moved in and come back with the remaining files added; `out.layers` is not to
  // be read until the next line has filled it again. The count decides whether a note is written.
  auto [fitted, count] = place_new_files(std::move(out.layers), nodes);
  out.layers = std::move(fitted);
  if (count) out.notes.push_back(std::to_string(count) + " files the model left out were placed by their folder");
  return out;
}

// `purpose` has a default although it is needed: its absence then reaches the check in tour_pass,
// which can give the model a plain reason.
const json::Record<TourAnswer>& TourAnswer::json_record() {
  using T = TourAnswer;
  static const auto r = json::record<T>("TourAnswer", json::field("purpose", &T::purpose).defaulted(),
                                        json::field("howBuilt", &T::how_built).defaulted(),
                                        json::field("howItRuns", &T::how_it_runs).defaulted(),
                                        json::field("steps", &T::steps).defaulted());
  return r;
}

// Ranks the files so that likely starting points lead the prompt, asks for the overview and the
// stops, then keeps the stops that point at real nodes. Stops may name any node of the map, not
// just files, which is why `all_ids` is wider than `files`.
TourResult tour_pass(const ScanContext& ctx, const std::vector<assemble::MapNode>& nodes,
                     const std::vector<assemble::MapEdge>& edges, const std::vector<Layer>& layers) {
  TourResult out;
  std::unordered_set<std::string> all_ids;
  std::vector<const assemble::MapNode*> files;
  for (const auto& n : nodes) {
    all_ids.insert(n.id);
    if (assemble::is_file_node(n)) files.push_back(&n);
  }
  // Entry-point candidates first: named like an entry, near the root, importing much, imported little.
  std::map<std::string, std::size_t> fan_out, fan_in;
  // Only "imports" edges count here, so other relations do not make a file look like a hub or an
  // entry.
  for (const auto& e : edges)
    if (e.type == "imports") ++fan_out[e.source], ++fan_in[e.target];
  static const std::set<std::string> kEntryNames{
      "index.ts", "index.js", "main.ts", "main.js", "app.ts",   "app.js",     "server.ts", "server.js",
      "mod.rs",   "main.go",  "main.py", "main.rs", "manage.py", "app.py",    "wsgi.py",   "asgi.py",
      "run.py",   "__main__.py", "lib.rs", "worker.ts", "index.tsx", "main.tsx", "App.tsx"};
  std::vector<std::pair<int, const assemble::MapNode*>> scored;
  // Adds up hints. A root "main.py" that imports something and is imported by nothing gets 3 + 1 +
  // 1 + 1 = 6. A root "README.md" without imports gets 1 + 1 + 5 = 7 and so comes before it.
  for (const auto* f : files) {
    const std::string p = f->file_path.value_or("");
    const auto slash = p.rfind('/');
    const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    int score = kEntryNames.contains(last) ? 3 : 0;
    // Fewer than two slashes counts as near the root: "src/app.ts" gets the point,
    // "src/api/app.ts" does not.
    if (std::count(p.begin(), p.end(), '/') < 2) score += 1;
    if (fan_out[f->id] >= 1) score += 1;
    if (fan_in[f->id] == 0) score += 1;
    // Documents score in the root folder only, so a readme deeper down is ranked like any other
    // file.
    if (slash == std::string::npos) {
      const std::string lower = text::ascii_lower(last);
      if (lower == "readme.md")
        score += 5;
      else if (lower.ends_with(".md"))
        score += 2;
    }
    scored.emplace_back(score, f);
  }
  // Being stable, the sort leaves files with equal scores in node order, and the same map gives
  // the same prompt.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json::Array ids;
  std::vector<std::string> lines;
  // The ranking reaches the model through the order of the lines and ids; the score itself is not
  // sent.
  for (const auto& [score, f] : scored) {
    ids.emplace_back(f->id);
    lines.push_back(f->id + " | " + clip(f->summary, 160));
  }
  std::vector<std::string> headers{"Application: " + ctx.name, "Languages: " + join_model_passes(ctx.languages),
                                   "Frameworks: " + join_model_passes(ctx.frameworks)};
  if (!ctx.description.empty()) headers.push_back("Description: " + ctx.description);
  std::vector<std::string> names;
  for (const auto& l : layers) names.push_back(l.name);
  if (!names.empty()) headers.push_back("Layers: " + join_model_passes(names));
  std::vector<std::string> blocks;
  if (!ctx.readme.empty()) blocks.push_back(redact::context_block("readme", ctx.readme, 6000));
  const json::Value request = json::Object{{"nodeIds", std::move(ids)}};
  model::ScanModelRequest req{system_prompt(kTourInstructionsModelPasses), build_prompt(headers, blocks, lines, request),
                              "tour", 6000};
  // Three stops are wanted, but a repository of two files needs only two and one without files
  // none, since a small one could not fill more.
  const std::size_t min_stops = std::min<std::size_t>(3, files.size());
  // The answer is used only as the record reads it, or not at all.
  std::optional<TourAnswer> answer;
  // A stop counts when at least one of its ids is real. Too few such stops or a blank purpose
  // refuses the answer. More than 15 stops do not, as the loop below cuts them.
  auto check = [&](const json::Value& v) -> std::optional<std::string> {
    answer.reset();
    auto read = json::from_value<TourAnswer>(v);
    if (!read) return "the JSON does not fit the schema: " + read.error().detail();
    const auto real = static_cast<std::size_t>(std::count_if(read->steps.begin(), read->steps.end(), [&](const TourStep& st) {
      return std::any_of(st.node_ids.begin(), st.node_ids.end(), [&](const auto& id) { return all_ids.contains(id); });
    }));
    if (real < min_stops)
      return "the tour has " + std::to_string(real) + " stops on real node ids; it needs " + std::to_string(min_stops) +
             " to 15";
    if (text::trim(read->purpose).empty()) return std::string("no purpose");
    answer = std::move(*read);
    return std::nullopt;
  };
  auto asked = ask_answer(*ctx.model, ctx.meter, req, "tour", "", check, ctx.may_call_again);
  out.usage = asked.usage;
  out.notes = asked.warnings;
  if (!asked.answer || !answer) {
    out.failure = asked.failure;
    return out;
  }
  // The values are given by position, so their order has to follow the members of the overview
  // type.
  out.overview = {answer->purpose, answer->how_built, answer->how_it_runs};
  for (auto& step : answer->steps) {
    // Stops left without ids are skipped before the limit is tested, so they use up none of the 15
    // places.
    std::erase_if(step.node_ids, [&](const std::string& id) { return !all_ids.contains(id); });
    if (step.node_ids.empty()) continue;
    out.steps.push_back(std::move(step));
    if (out.steps.size() == 15) break;
  }
  // Numbers the kept stops from 1 without gaps: if the second of four was dropped, the rest become
  // 1, 2 and 3.
  for (std::size_t i = 0; i < out.steps.size(); ++i) out.steps[i].order = i + 1;
  return out;
}

}  // namespace rez::passes

REZ_JSON_RECORD(rez::passes::LayerAnswer);
REZ_JSON_RECORD(rez::passes::TourAnswer);
REZ_JSON_RECORD(rez::passes::LayersAnswer);
REZ_JSON_RECORD(rez::passes::Capability);
REZ_JSON_RECORD(rez::passes::Feature);
REZ_JSON_RECORD(rez::passes::Area);
REZ_JSON_RECORD(rez::passes::FeatureSet);
