// The feature write rules.
#include "planning/features/rules.hpp"

#include <algorithm>
#include <any>
#include <unordered_map>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "control/actor/actor.hpp"
#include "planning/features/readers.hpp"
#include "project/collections/feature_spec.hpp"
#include "project/collections/collection_rules.hpp"
#include "project/collections/load.hpp"

namespace rez::features {

namespace {

using api::RecordError;

// Checks the fields of a feature write and brings them into their stored form. install_rules
// registers a check that builds a WriteCheck and calls validate_write, which runs its steps in a
// fixed order, edits the fields in place and stops at the first broken rule. Lookups by id and key
// go through a RecordIndex, which also holds the project's known task and PRD ids and is shared by
// the creates of one batch. realizes_warning is separate: it refuses nothing and only reports
// links that a change of kind left behind.
RecordError refuse_rules(std::string text) { return collections::bad_request(std::move(text)); }

std::string joined_rules(const auto& list, std::string_view sep) {
  std::string out;
  for (std::string_view w : list) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

bool in_list_rules(const auto& list, std::string_view w) { return std::find(list.begin(), list.end(), w) != list.end(); }

// The given kind or parent, else the stored one.
std::string effective_kind_rules(const json::Object& fields, const json::Value* stored) {
  // A kind that is given settles the matter even when it is null or empty: it then means
  // "feature", not the stored kind. Only a write without the key falls through to the record.
  if (const json::Value* k = fields.find("kind")) return k->is_string() && !k->as_string().empty() ? k->as_string() : "feature";
  if (stored)
    if (const json::Value* k = field(*stored, "kind"); k && k->is_string() && !k->as_string().empty()) return k->as_string();
  return "feature";
}

// A given null or empty parent means no parent and must not fall back to the stored one, or a
// record could not be moved to the top of the tree.
std::optional<std::string> effective_parent_rules(const json::Object& fields, const json::Value* stored) {
  if (const json::Value* p = fields.find("parent")) {
    if (p->is_string() && !p->as_string().empty()) return p->as_string();
    return std::nullopt;
  }
  if (stored)
    if (const json::Value* p = field(*stored, "parent"); p && p->is_string() && !p->as_string().empty())
      return p->as_string();
  return std::nullopt;
}

json::Value texts_rules(const std::vector<std::string>& list) {
  json::Array out;
  for (const auto& s : list) out.emplace_back(s);
  return json::Value(std::move(out));
}

}  // namespace

// Gives the ids trimmed and without repeats: [" t1 ", "t1"] becomes ["t1"] when t1 is known. One
// bad entry refuses the whole list. The label also picks the route named in the message: "task"
// gives tasks, any other gives prd.
Result<std::vector<std::string>> check_id_list(std::string_view field_name, const json::Value& value,
                                                            const IdSet& known, std::string_view label) {
  const std::string head = "features." + std::string(field_name) + " must be an array of " + std::string(label) + " ids";
  if (!value.is_array()) return std::unexpected(to_error(head));
  std::vector<std::string> out;
  for (const json::Value& e : value.as_array()) {
    const std::string* s = e.get_string();
    if (!s || text::trim(*s).empty()) return std::unexpected(to_error(head + ", got " + json::write(e)));
    std::string id(text::trim(*s));
    if (!known.contains(id))
      return std::unexpected(to_error("features." + std::string(field_name) + " names '" + id + "', which is not a " +
                             std::string(label) + " of this project — list them with GET /api/projects/:id/c/" +
                             (label == "task" ? "tasks" : "prd")));
    out.push_back(std::move(id));
  }
  return dedupe_ids(std::move(out));
}

// Builds a new object in which each entry has the object form, so "src/a.ts" becomes {"ref":
// "src/a.ts"}. Groups that were not given are absent from the result; nothing is merged with
// stored parts.
Result<json::Value> normalize_parts(const json::Value& value, const IdSet& known_tasks,
                                                 const IdSet& known_prd) {
  if (!value.is_object())
    return std::unexpected(to_error("features.parts must be an object of " + joined_rules(PART_GROUPS, " / ") +
                           " — each a list of file or symbol refs (\"src/routes/billing.tsx\", "
                           "\"src-tauri/src/api.rs#billing\")"));
  json::Object out;
  for (const auto& [group, list] : value.as_object()) {
    if (!in_list_rules(PART_GROUPS, group))
      return std::unexpected(to_error("features.parts." + group + " is not a part group — accepted: " +
                             joined_rules(PART_GROUPS, ", ")));
    if (!list.is_array()) return std::unexpected(to_error("features.parts." + group + " must be a list of refs"));
    json::Array clean;
    // One set per group: a ref may appear in two groups, but only once within each.
    std::unordered_set<std::string> refs;
    for (const json::Value& raw : list.as_array()) {
      json::Object entry;
      if (raw.is_string())
        entry.push_back("ref", std::string(text::trim(raw.as_string())));
      else if (raw.is_object())
        entry = raw.as_object();
      else
        return std::unexpected(to_error("features.parts." + group + " entries are refs or {ref, tasks?, prd?}, got " +
                               json::write(raw)));
      const json::Value* r = entry.find("ref");
      // A missing or mistyped ref becomes empty text, which is_code_ref refuses, so both cases
      // share one error.
      const std::string ref = r && r->is_string() ? std::string(text::trim(r->as_string())) : std::string();
      if (!is_code_ref(ref))
        return std::unexpected(to_error("features.parts." + group + " ref '" + ref +
                               "' must be a repo-relative path with an optional #symbol"));
      // Unknown keys are refused rather than dropped. The value of "note" is kept as given,
      // whatever its type.
      for (const auto& [k, v] : entry)
        if (k != "ref" && k != "tasks" && k != "prd" && k != "note")
          return std::unexpected(to_error("features.parts." + group + " entry key '" + k + "' — accepted: ref, tasks, prd, note"));
      // Unlike the top-level lists of a record, a null here is refused, because check_id_list
      // wants an array.
      if (json::Value* t = entry.find("tasks")) {
        auto ids = check_id_list("parts.tasks", *t, known_tasks, "task");
        if (!ids) return std::unexpected(to_error(std::move(ids.error())));
        *t = texts_rules(*ids);
      }
      if (json::Value* p = entry.find("prd")) {
        auto ids = check_id_list("parts.prd", *p, known_prd, "PRD section");
        if (!ids) return std::unexpected(to_error(std::move(ids.error())));
        *p = texts_rules(*ids);
      }
      entry.set("ref", ref);
      // A repeated ref is checked in full and then dropped along with its tasks and prd; the first
      // entry stands.
      if (refs.insert(ref).second) clean.emplace_back(std::move(entry));
    }
    out.push_back(group, json::Value(std::move(clean)));
  }
  return json::Value(std::move(out));
}

// Reads only the records added since the last call: with 10 seen and 11 given, only position 10 is
// read. This relies on the list growing at its end, since a record changed in place is not read
// again. A shorter list starts the index over, known ids included.
void RecordIndex::take_in(const std::vector<json::Value>& records) {
  if (seen > records.size()) *this = RecordIndex{};
  for (; seen < records.size(); ++seen) {
    const json::Value& r = records[seen];
    // emplace keeps the first record of a repeated id, while by_key below collects the position of
    // each holder.
    by_id.emplace(record_id(r), seen);
    if (const json::Value* k = field(r, "key"); k && k->is_string()) by_key[k->as_string()].push_back(seen);
  }
}

// A null stored means a create. The steps build on each other: later ones compare or store values
// that earlier ones have rewritten. On an error the fields may already hold some of those edits,
// so the caller should not store them.
RecordResult<void> validate_write(const WriteCheck& check, json::Object& fields) {
  RecordIndex own;
  // Without a shared index a local one is filled for this single write, so the steps below need
  // not tell the two apart.
  RecordIndex& index = check.index ? *check.index : own;
  index.take_in(check.records);
  const json::Value* stored = check.stored;
  // Empty for a create, which switches off the subtree walk and keeps the self checks from
  // matching a real id.
  const std::string self = stored ? std::string(record_id(*stored)) : std::string();
  // 1. owners are derived, never typed.
  if (const json::Value* o = fields.find("owners"); o && (stored || !o->is_null()))
    return std::unexpected(RecordError{RecordError::Kind::Forbidden,
                                       "features.owners is derived from git and the tasks (50.26-D01), never typed — "
                                       "rez_feature_blame recomputes it",
                                       {}});
  // An empty parent is no parent: stored as null.
  if (json::Value* p = fields.find("parent"); p && p->is_string() && p->as_string().empty()) *p = json::Value();
  // 2. the collection, by id.
  auto record_of = [&](const std::string& id) -> const json::Value* {
    auto it = index.by_id.find(id);
    return it == index.by_id.end() ? nullptr : &check.records[it->second];
  };
  // The kind the record will have after the write, so a patch that gives only a parent is judged
  // by the stored kind.
  const std::string kind = effective_kind_rules(fields, stored);
  // 3. the parent.
  if (auto parent = effective_parent_rules(fields, stored)) {
    // The parent may be the stored one, so a patch that changes only the kind is still tested
    // against the place where the record sits.
    const json::Value* parent_record = record_of(*parent);
    if (!parent_record) return std::unexpected(refuse_rules("features.parent names '" + *parent + "', which is not a feature record"));
    const std::string parent_kind = node_kind(*parent_record);
    const auto allowed = allowed_parents(kind);
    if (!in_list_rules(allowed, parent_kind)) {
      // An empty list means this kind takes no parent, and joining it would leave a hole in the
      // general sentence.
      if (allowed.empty())
        return std::unexpected(refuse_rules("an application is the top of the tree — it has no parent ('" + *parent +
                                            "' is a " + parent_kind + ")"));
      return std::unexpected(refuse_rules(with_article(kind) + " sits under " + joined_rules(allowed, " or ") + " — '" +
                                          *parent + "' is " + with_article(parent_kind)));
    }
    // The walk goes up until a root or an id met before, so a chain of any
    // length that reaches this record is refused and a damaged one ends.
    if (!self.empty()) {
      // With c under b under a, moving a beneath c visits c, then b, then meets a and is refused.
      // Naming the record as its own parent is caught on the first turn.
      std::unordered_set<std::string> visited;
      std::string current = *parent;
      while (true) {
        if (current == self)
          return std::unexpected(refuse_rules("'" + *parent + "' is beneath this record — a feature cannot sit under its own subtree"));
        // A cycle that does not pass through this record ends here and is not held against the
        // write.
        if (!visited.insert(current).second) break;
        const json::Value* at = record_of(current);
        if (!at) break;
        auto up = node_parent(*at);
        if (!up) break;
        current = *up;
      }
    }
  }
  // 4. the children of a record whose kind changes.
  if (const json::Value* k = fields.find("kind"); stored && k && k->is_string()) {
    // Step 3 looked upward; this looks down, so a new kind cannot strand children that may not sit
    // under it. The index has no lookup by parent, hence the pass over all records.
    for (const json::Value& r : check.records) {
      if (node_parent(r) != self) continue;
      const std::string child_kind = node_kind(r);
      if (!in_list_rules(allowed_parents(child_kind), kind))
        return std::unexpected(refuse_rules("'" + std::string(record_id(r)) + "' (" + child_kind + ") sits under this record, and " +
                                            with_article(child_kind) + " cannot sit under " + with_article(kind) +
                                            " — move it first"));
    }
  }
  // 5. realizes.
  if (fields.contains("realizes") || fields.contains("kind")) {
    // Also runs when only the kind is given, because a new kind can make the stored list
    // unacceptable.
    const std::vector<std::string> old_list = stored ? string_list(field(*stored, "realizes")) : std::vector<std::string>{};
    const std::unordered_set<std::string> old_set(old_list.begin(), old_list.end());
    std::vector<std::string> list;
    if (json::Value* given = fields.find("realizes")) {
      // Null clears the field: the list stays empty and the null is left as it is.
      if (given->is_null()) {
      } else if (!given->is_array()) {
        return std::unexpected(refuse_rules("features.realizes must be an array of page, section or block record ids"));
      } else {
        for (const json::Value& e : given->as_array()) {
          const std::string* s = e.get_string();
          if (!s || text::trim(*s).empty())
            return std::unexpected(refuse_rules("features.realizes must be an array of record ids, got " + json::write(e)));
          std::string id(text::trim(*s));
          // Ids already stored are not checked again, so a record can still be saved after one of
          // its targets was removed or changed kind.
          if (!old_set.contains(id)) {
            const json::Value* at = record_of(id);
            if (!at)
              return std::unexpected(refuse_rules("features.realizes names '" + id + "', which is not a feature record"));
            if (id == self) return std::unexpected(refuse_rules("features.realizes cannot name the record itself"));
            const std::string target_kind = node_kind(*at);
            if (!is_place(target_kind))
              return std::unexpected(refuse_rules("features.realizes names '" + id + "', " + with_article(target_kind) +
                                                  " — a feature realizes surface, page, tab, section, block, element"));
          }
          list.push_back(std::move(id));
        }
        list = dedupe_ids(std::move(list));
        *given = texts_rules(list);
      }
    } else {
      // Not given, so the stored list is what the new kind is tested against.
      list = old_list;
    }
    // A record that realizes something can become a place only if the same write empties realizes.
    if (!list.empty() && is_place(kind))
      return std::unexpected(refuse_rules(with_article(kind) +
                                          " is a place in the Navigation ladder — only a feature or a capability realizes places"));
  }
  // 6. navigatesTo.
  if (json::Value* nav = fields.find("navigatesTo"); nav && !nav->is_null()) {
    const std::vector<std::string> old_list = stored ? string_list(field(*stored, "navigatesTo")) : std::vector<std::string>{};
    const std::unordered_set<std::string> old_set(old_list.begin(), old_list.end());
    // string_list drops entries that are not text, where realizes refuses them; the ids are not
    // trimmed either.
    std::vector<std::string> entries = string_list(nav);
    for (const std::string& e : entries) {
      // As with realizes, links that are already stored stay accepted.
      if (old_set.contains(e)) continue;
      const json::Value* at = record_of(e);
      if (!at || !is_place(node_kind(*at)) || e == self)
        return std::unexpected(refuse_rules("features.navigatesTo names '" + e + "', which is not another page of this tree"));
    }
    *nav = texts_rules(dedupe_ids(std::move(entries)));
  }
  // 7. tasks, PRD sections and parts.
  auto given_not_null = [&](std::string_view k) {
    const json::Value* v = fields.find(k);
    return v && !v->is_null();
  };
  // The known ids are loaded only when one of these fields needs them. A null clears its field
  // without a check.
  if (given_not_null("tasks") || given_not_null("prd") || given_not_null("parts")) {
    // The project's ids are read once per index (once for a whole batch).
    if (!index.known) {
      KnownIds loaded_ids;
      if (check.known) {
        auto loaded = check.known();
        // A failed load leaves index.known unset, so a later write with the same index tries
        // again.
        if (!loaded) return std::unexpected(collections::store_error(std::move(loaded.error())));
        loaded_ids = std::move(*loaded);
      }
      index.known = std::move(loaded_ids);
    }
    KnownIds known_here;
    // An update works on a copy, because the record's own ids are added next; put into the shared
    // index, they would pass for other records too. A create uses the shared set directly and
    // avoids the copy.
    if (stored) known_here = *index.known;
    const KnownIds& known = stored ? known_here : *index.known;
    if (stored) {
      // node_tasks and node_prd also gather the ids inside parts, so an id that has left the
      // project can stay on a record that already names it, or move between its lists and its
      // parts.
      for (std::string& t : node_tasks(*stored)) known_here.tasks.insert(std::move(t));
      for (std::string& p : node_prd(*stored)) known_here.prd.insert(std::move(p));
    }
    if (given_not_null("tasks")) {
      auto ids = check_id_list("tasks", *fields.find("tasks"), known.tasks, "task");
      if (!ids) return std::unexpected(refuse_rules(std::move(ids.error().message)));
      fields.set("tasks", texts_rules(*ids));
    }
    if (given_not_null("prd")) {
      auto ids = check_id_list("prd", *fields.find("prd"), known.prd, "PRD section");
      if (!ids) return std::unexpected(refuse_rules(std::move(ids.error().message)));
      fields.set("prd", texts_rules(*ids));
    }
    if (given_not_null("parts")) {
      auto parts = normalize_parts(*fields.find("parts"), known.tasks, known.prd);
      if (!parts) return std::unexpected(refuse_rules(std::move(parts.error().message)));
      fields.set("parts", std::move(*parts));
    }
  }
  // 8. commits.
  if (json::Value* commits = fields.find("commits"); commits && !commits->is_null()) {
    // Shas are normalized before repeats are removed, so "ABCDEF1" and "abcdef1" end as one entry.
    std::vector<std::string> shas;
    for (const std::string& e : string_list(commits)) {
      auto sha = normalize_commit(e);
      if (!sha) return std::unexpected(refuse_rules("features.commits names '" + e + "', which is not a commit sha"));
      shas.push_back(std::move(*sha));
    }
    *commits = texts_rules(dedupe_ids(std::move(shas)));
  }
  // 9. confidence.
  if (const json::Value* c = fields.find("confidence"); c && !c->is_null()) {
    double x = 0;
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!c->get_f64(x) || !(x >= 0.0 && x <= 1.0))
      return std::unexpected(refuse_rules("features.confidence is a number from 0 to 1"));
  }
  // 10. one key, one node.
  if (const json::Value* k = fields.find("key"); k && k->is_string()) {
    if (auto holders = index.by_key.find(k->as_string()); holders != index.by_key.end())
      for (std::size_t at : holders->second) {
        const json::Value& r = check.records[at];
        // A record may keep its own key. The test for stored matters on a create: self is empty
        // then, and a holder without an id would otherwise be taken for the record itself.
        if (record_id(r) == self && stored) continue;
        return std::unexpected(refuse_rules("key '" + k->as_string() + "' already belongs to " + std::string(record_id(r)) +
                                            " — a scan key names one node"));
      }
  }
  // 11. source and the lock of a node taken over.
  const std::string default_source = check.caller == "ui" ? "person" : "agent";
  // A create gets a source when it has none, or null, but no lock; the takeover rules below are
  // for existing records.
  if (!stored) {
    if (const json::Value* s = fields.find("source"); !s || s->is_null()) fields.set("source", default_source);
    return {};
  }
  // A write that states "scan" as its source does not count as a takeover, so it sets no lock.
  if (const json::Value* s = fields.find("source"); s && s->is_string() && s->as_string() == "scan") return {};
  // The title is not among the fields, so the caller has to say whether it changes.
  bool takes_over = check.title_changes;
  // Of the status changes only retiring counts: planned to building sets no lock, planned to
  // retired does.
  if (const json::Value* s = fields.find("status"); s && s->is_string() && s->as_string() == "retired" &&
                                                     node_status(*stored) != "retired")
    takes_over = true;
  for (std::string_view name : {"kind", "parent", "summary", "route", "parts"}) {
    const json::Value* given = fields.find(name);
    if (!given) continue;
    const json::Value* before = field(*stored, name);
    // Compares with the values as rewritten above: a given parent "" is null by now and equals a
    // stored null. A field the record did not have before counts as a change, even when null is
    // given.
    if (!before || !(*before == *given)) takes_over = true;
  }
  // A source or lock given in the same write wins, so an explicit locked false stays false.
  if (takes_over) {
    if (!fields.contains("source")) fields.set("source", default_source);
    if (!fields.contains("locked")) fields.set("locked", true);
  }
  return {};
}

// Warns when a record stops being a place while others still name it. Step 5 of validate_write
// accepts ids that are already stored, so such links do not come up as errors when those records
// are saved later.
std::vector<std::string> realizes_warning(const std::vector<json::Value>& after, const json::Value& patched,
                                          const json::Value& before) {
  if (!is_place(node_kind(before))) return {};
  const std::string now = node_kind(patched);
  if (is_place(now)) return {};
  const std::string_view id = record_id(patched);
  std::vector<std::string> names;
  for (const json::Value& r : after) {
    if (record_id(r) == id) continue;
    for (const std::string& t : string_list(field(r, "realizes")))
      if (t == id) {
        names.emplace_back(record_id(r));
        // One match is enough, so a record is listed and counted once however often it repeats the
        // id.
        break;
      }
  }
  if (names.empty()) return {};
  return {"'" + std::string(id) + "' is " + with_article(now) + " now, and " + std::to_string(names.size()) +
          " still name it in realizes (" + joined_rules(names, ", ") +
          "): they no longer realize a place until they are changed"};
}

// Registers the check and the warning under the features collection; validate_write reaches
// collection writes through this registration.
void install_rules() {
  collections::CollectionRules rules;
  rules.check = [](const collections::RuleWrite& w, json::Object& fields) -> RecordResult<void> {
    // Copies of root and project, because the loader below captures them by value and so does not
    // depend on the write object.
    const std::filesystem::path root = w.root;
    const std::string project(w.project);
    // A batch's creates share one index, kept in the write's memo.
    RecordIndex* index = nullptr;
    if (w.memo) {
      // The first write that finds the memo empty puts an index there, and later ones extend it
      // through take_in. If the memo holds another type, any_cast gives null and validate_write
      // uses its own index.
      if (!w.memo->has_value()) *w.memo = RecordIndex{};
      index = std::any_cast<RecordIndex>(w.memo);
    }
    WriteCheck check{w.records, w.stored, w.title_changes, actor::current_name(),
                     [root, project]() -> Result<KnownIds> {
                       // Runs only if step 7 asks for it. Tasks and PRD must both load; a failure
                       // of either returns the error rather than half the ids, which would make
                       // real ids look unknown.
                       KnownIds out;
                       auto tasks = collections::load_tasks_cached(root, project);
                       if (!tasks) return std::unexpected(to_error(std::move(tasks.error())));
                       for (const auto& t : **tasks) out.tasks.insert(t->task.id);
                       auto prd = collections::load_prd(root, project);
                       if (!prd) return std::unexpected(to_error(std::move(prd.error())));
                       for (const auto& s : prd->doc.sections) out.prd.insert(s.id);
                       return out;
                     },
                     index};
    return validate_write(check, fields);
  };
  rules.warnings = realizes_warning;
  collections::set_collection_rules(std::string(COLLECTION), std::move(rules));
}

}  // namespace rez::features
