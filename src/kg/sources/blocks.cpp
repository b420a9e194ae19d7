/*
 * Turns record ids, reference texts and people's names into the node ids, keys, edges and chunks
 * that sources put in their batches. A record reference goes from its id's prefix to a collection
 * and from there to a node kind; tasks go through an index loaded beforehand, because their kind
 * depends on the task itself. People gather in a map the caller passes in again for each name, so
 * the order of calls can decide which key a name without an e-mail gets.
 */
#include "kg/sources/blocks.hpp"

#include "base/text/text.hpp"
#include "kg/kg_scope/project_scope.hpp"
#include "project/collections/load.hpp"
#include "v2/project_records/records.hpp"
#include "v2/tasks/task.hpp"
#include "zid/registry/registry.hpp"

namespace rez::sources {

RegisteredSource::RegisteredSource(std::string_view id) : info_(nullptr) {
  for (const auto& s : kg_sources::registry())
    if (s.id == id) info_ = &s;
  // An id the registry lacks takes its first entry, so info_ is never left null; this needs a
  // registry with at least one entry.
  if (!info_) info_ = &kg_sources::registry().front();
}

std::string task_kind(std::string_view kind) {
  if (kind == "epic" || kind == "story") return std::string(kind);
  return "task";
}

std::string task_kind(const v2_tasks::Task& t) { return task_kind(t.kind); }

std::string task_node_id(const v2_tasks::Task& t) { return task_kind(t) + ":" + t.id; }

TaskKindIndex load_task_kinds(const SourceContext& cx) {
  TaskKindIndex index;
  auto tasks = collections::load_tasks_cached(cx.root, cx.project_id);
  // A failed load is not passed on as an error. With the empty index task_kind_of answers "task"
  // for every id, so a reference to an epic then becomes a "task:" node id.
  if (!tasks) return index;
  for (const auto& t : **tasks) index[t->task.id] = task_kind(t->task);
  return index;
}

std::string task_kind_of(const TaskKindIndex& index, std::string_view id) {
  auto it = index.find(std::string(id));
  return it == index.end() ? "task" : it->second;
}

std::optional<std::string> collection_of_id(const std::vector<project::CollectionSpec>& specs,
                                            std::string_view record_id) {
  static const std::pair<std::string_view, std::string_view> fixed[] = {
      {"tech_", "technology"}, {"task_", "tasks"},       {"scope_", "scope"},
      {"prd_", "prd"},         {"bq_", "brainstorm"},    {"edge_", "outline_edges"}};
  for (const auto& [prefix, id] : fixed)
    if (record_id.starts_with(prefix)) return std::string(id);
  const project::CollectionSpec* best = nullptr;
  for (const auto& s : specs) {
    // At least one character must follow the underscore, so with a spec "bugs" the id "bugs_" is
    // passed over. The check also keeps the index s.id.size() below inside the text.
    if (record_id.size() <= s.id.size() + 1) continue;
    if (!record_id.starts_with(s.id) || record_id[s.id.size()] != '_') continue;
    // "bugs_reports_2" fits both "bugs" and "bugs_reports"; the longer id wins whatever the order
    // of the specs.
    if (!best || s.id.size() > best->id.size()) best = &s;
  }
  if (!best) return std::nullopt;
  return best->id;
}

std::string collection_kind(const registry::Registry& kinds, std::string_view collection) {
  if (collection == "tasks") return "task";
  if (collection == "technology") return "tech";
  if (kinds.kind(collection)) return std::string(collection);
  // A plural takes its singular only when the registry knows that kind: "glass" would need a kind
  // "glas".
  if (collection.ends_with('s')) {
    auto single = collection.substr(0, collection.size() - 1);
    if (kinds.kind(single)) return std::string(single);
  }
  return "record";
}

std::optional<std::string> resolve_ref(const project::Project& p, std::string_view project_id,
                                       const registry::Registry& kinds,
                                       const std::vector<project::CollectionSpec>& specs,
                                       const TaskKindIndex& tasks, std::string_view ref) {
  if (ref == "project") return "project:" + std::string(project_id);
  if (ref.size() < 4) return std::nullopt;
  if (ref.starts_with("rec:")) {
    auto id = ref.substr(4);
    auto collection = collection_of_id(specs, id);
    if (!collection) return std::nullopt;
    std::string kind = *collection == "tasks" ? task_kind_of(tasks, id) : collection_kind(kinds, *collection);
    return kind + ":" + std::string(id);
  }
  // The step is not looked up in the project, so an id no step has still gives a node id; a block
  // below must be found.
  if (ref.size() > 4 && ref.starts_with("step:")) return "step:" + std::string(ref.substr(5));
  if (ref.starts_with("blk:")) {
    auto id = ref.substr(4);
    // A block resolves to the step that holds it. When two steps hold the same block id, the first
    // in the project's order wins.
    for (const auto& step : p.steps)
      for (const auto& b : step.blocks)
        if (b.id == id) return "step:" + step.id;
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_commit_hash(std::string_view text) {
  if (text.size() < 7 || text.size() > 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

Person& PeopleMap::at(const std::string& key) {
  auto [it, added] = by_key.try_emplace(key);
  // A key joins the order only when the map gained it, so it is listed once. The returned
  // reference stays good while more people are added, as an unordered_map does not move its
  // elements when it grows.
  if (added) order.push_back(key);
  return it->second;
}

std::string owner_key(std::string_view name, std::string_view email_or_login) {
  auto mail = text::trim(email_or_login);
  while (mail.starts_with('<')) mail.remove_prefix(1);
  while (mail.ends_with('>')) mail.remove_suffix(1);
  if (mail.find('@') != std::string_view::npos) return text::ascii_lower(mail);
  std::string lowered = text::to_lower(text::trim(name));
  std::string slug;
  // A run of other characters is only remembered here and written as one dash before the next
  // letter or digit, so a slug neither starts nor ends with one.
  bool dash = false;
  for (std::size_t i = 0; i < lowered.size();) {
    auto d = text::decode_step(std::string_view(lowered).substr(i));
    // A step of no length would leave i where it is and the loop would not end.
    if (d.len == 0) break;
    if (text::is_alphanumeric(d.cp)) {
      if (dash && !slug.empty()) slug += '-';
      dash = false;
      slug.append(lowered, i, d.len);
    } else {
      dash = true;
    }
    i += d.len;
  }
  return "name:" + (slug.empty() ? std::string("unknown") : slug);
}

std::string person_key(PeopleMap& people, std::string_view name, std::string_view email_or_login) {
  auto trimmed = text::trim(name);
  bool mail = email_or_login.find('@') != std::string_view::npos;
  std::string key;
  if (mail) {
    key = owner_key(name, email_or_login);
  } else {
    // Without an "@" the stored names are searched first, in the order they were met, so a person
    // already keyed by e-mail is found again by name. With an "@" the e-mail alone decides, and an
    // earlier entry made from the name stays separate.
    for (const auto& k : people.order)
      if (text::ascii_iequals(people.by_key[k].name, trimmed)) {
        key = k;
        break;
      }
    if (key.empty()) key = owner_key(name, email_or_login);
  }
  Person& p = people.at(key);
  // The first name and e-mail to arrive stay. The e-mail is kept as given, while the key holds its
  // cleaned form.
  if (p.name.empty()) p.name = std::string(trimmed);
  if (p.email.empty() && mail) p.email = std::string(email_or_login);
  return key;
}

Result<kg_scope::GraphScope> scope_of(const SourceContext& cx) {
  if (cx.scope) return *cx.scope;
  return kg_scope::for_project(cx.root, cx.project_id);
}

std::string clip_text(std::string_view t) {
  auto trimmed = text::trim(t);
  // The limit counts characters, not bytes, and the ellipsis comes on top of the 500.
  if (text::char_count(trimmed) <= 500) return std::string(trimmed);
  return std::string(text::truncate_chars(trimmed, 500)) + "\xE2\x80\xA6";
}

model::Edge plain_edge(std::string from, std::string to, std::string rel, std::string_view source) {
  model::Edge e;
  e.from = std::move(from);
  e.to = std::move(to);
  e.rel = std::move(rel);
  e.weight = 1.0f;
  e.source = std::string(source);
  return e;
}

model::Edge people_edge(std::string from, std::string to, std::string rel) {
  return plain_edge(std::move(from), std::move(to), std::move(rel), "people");
}

model::Edge part_of_edge(std::string from, std::string to) {
  return plain_edge(std::move(from), std::move(to), "part_of", "records");
}

bool has_repository(const SourceContext& cx) { return cx.repo.has_value(); }

std::string chunk_header(std::string_view kind, std::string_view title,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr std::string_view dot = " \xC2\xB7 ";
  std::string out = "[";
  out.append(kind).append(dot).append(title);
  for (const auto& [k, v] : pairs) out.append(dot).append(k).append("=").append(v);
  out += "]\n";
  return out;
}

model::Chunk node_chunk(std::string node_id, std::uint32_t ord, std::string text) {
  model::Chunk c;
  c.node_id = std::move(node_id);
  c.ord = ord;
  c.text = std::move(text);
  return c;
}

json::Value origin_of(std::string_view kind, std::string_view id) {
  json::Object o;
  o.push_back("kind", std::string(kind));
  o.push_back("id", std::string(id));
  return json::Value(std::move(o));
}

json::Value at_cursor(std::string_view at) {
  json::Object o;
  o.push_back("at", std::string(at));
  return json::Value(std::move(o));
}

SourceOutput complete_output(model::Batch batch, std::string_view source, std::string_view at) {
  SourceOutput out;
  out.batch = std::move(batch);
  // The mark covers everything the source has, so a batch holding only the changed part must not
  // go through here.
  out.batch.complete_for_source = std::string(source);
  out.cursor = at_cursor(at);
  return out;
}

}  // namespace rez::sources
