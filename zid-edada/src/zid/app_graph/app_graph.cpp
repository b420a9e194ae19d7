/*
 * Maps the graph structs to and from JSON, checks and normalises the values a graph may hold, and
 * reads stored generations back as records or JSON. The check functions return nullopt for good
 * input and the error text otherwise, while the normalisers return the cleaned value or a failure.
 * The read functions build on current_generation: generation_record adds the current mark, and
 * resolve_generation decides whether a generation may be read. SQLite failures become an internal
 * ApiError, and an unreadable generation becomes a 404. Nothing here opens a transaction, so a
 * caller that needs several reads to agree must hold one around them.
 */
#include "zid/app_graph/app_graph.hpp"

#include <algorithm>
#include <cmath>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"

namespace rez::app_graph {

// Each field has a default, so an empty object is a valid project. The table also serves for
// writing in project_info_text, where skip_if_empty keeps an absent overview from appearing as a
// key.
const json::Record<ProjectIn>& ProjectIn::json_record() {
  static const auto r = json::record<ProjectIn>(
      "ProjectIn", json::field("name", &ProjectIn::name).defaulted(),
      json::field("languages", &ProjectIn::languages).defaulted(),
      json::field("frameworks", &ProjectIn::frameworks).defaulted(),
      json::field("description", &ProjectIn::description).defaulted(),
      json::field("analyzedAt", &ProjectIn::analyzed_at).defaulted(),
      json::field("gitCommitHash", &ProjectIn::git_commit_hash).defaulted(),
      json::field("overview", &ProjectIn::overview).defaulted().skip_if_empty());
  return r;
}

// Only id, type and name have no default. meta and domainMeta arrive as separate keys and are
// merged later by build_meta.
const json::Record<NodeIn>& NodeIn::json_record() {
  static const auto r = json::record<NodeIn>(
      "NodeIn", json::field("id", &NodeIn::id), json::field("type", &NodeIn::type), json::field("name", &NodeIn::name),
      json::field("filePath", &NodeIn::file_path).defaulted(), json::field("lineRange", &NodeIn::line_range).defaulted(),
      json::field("summary", &NodeIn::summary).defaulted(), json::field("tags", &NodeIn::tags).defaulted(),
      json::field("complexity", &NodeIn::complexity).defaulted(),
      json::field("languageNotes", &NodeIn::language_notes).defaulted(),
      json::field("domainMeta", &NodeIn::domain_meta).defaulted(), json::field("meta", &NodeIn::meta).defaulted(),
      json::field("source", &NodeIn::source).defaulted(),
      json::field("sourceProject", &NodeIn::source_project).defaulted(),
      json::field("locked", &NodeIn::locked).defaulted());
  return r;
}

// Here source is the id of the node the edge starts from, whereas in NodeIn the same key says who
// wrote the node. An edge keeps that second meaning under origin.
const json::Record<EdgeIn>& EdgeIn::json_record() {
  static const auto r = json::record<EdgeIn>(
      "EdgeIn", json::field("source", &EdgeIn::source), json::field("target", &EdgeIn::target),
      json::field("type", &EdgeIn::type), json::field("direction", &EdgeIn::direction).defaulted(),
      json::field("description", &EdgeIn::description).defaulted(), json::field("weight", &EdgeIn::weight).defaulted(),
      json::field("sourceProject", &EdgeIn::source_project).defaulted(),
      json::field("origin", &EdgeIn::origin).defaulted());
  return r;
}

const json::Record<LayerIn>& LayerIn::json_record() {
  static const auto r = json::record<LayerIn>(
      "LayerIn", json::field("id", &LayerIn::id), json::field("name", &LayerIn::name).defaulted(),
      json::field("description", &LayerIn::description).defaulted(),
      json::field("nodeIds", &LayerIn::node_ids).defaulted());
  return r;
}

// order is optional in the struct, so a step without one can be told apart from a step numbered 0.
const json::Record<TourIn>& TourIn::json_record() {
  static const auto r = json::record<TourIn>(
      "TourIn", json::field("title", &TourIn::title), json::field("order", &TourIn::order).defaulted(),
      json::field("description", &TourIn::description).defaulted(),
      json::field("nodeIds", &TourIn::node_ids).defaulted(),
      json::field("languageLesson", &TourIn::language_lesson).defaulted());
  return r;
}

const json::Record<GraphIn>& GraphIn::json_record() {
  static const auto r = json::record<GraphIn>(
      "GraphIn", json::field("version", &GraphIn::version).defaulted(), json::field("kind", &GraphIn::kind).defaulted(),
      json::field("project", &GraphIn::project).defaulted(), json::field("nodes", &GraphIn::nodes).defaulted(),
      json::field("edges", &GraphIn::edges).defaulted(), json::field("layers", &GraphIn::layers).defaulted(),
      json::field("tour", &GraphIn::tour).defaulted());
  return r;
}

// graph is the one field without a default, but all of GraphIn's own fields have one, so
// {"graph":{}} reads as an empty graph.
const json::Record<GenerationInput>& GenerationInput::json_record() {
  static const auto r = json::record<GenerationInput>(
      "GenerationInput", json::field("graph", &GenerationInput::graph),
      json::field("mode", &GenerationInput::mode).defaulted(), json::field("commit", &GenerationInput::commit).defaulted(),
      json::field("filesAnalysed", &GenerationInput::files_analysed).defaulted(),
      json::field("spendUsd", &GenerationInput::spend_usd).defaulted(),
      json::field("spendTokens", &GenerationInput::spend_tokens).defaulted(),
      json::field("note", &GenerationInput::note).defaulted(), json::field("actor", &GenerationInput::actor).defaulted());
  return r;
}

// current has no column of its own: app_generation_row works it out by comparing the id with the
// current generation.
const json::Record<AppGeneration>& AppGeneration::json_record() {
  static const auto r = json::record<AppGeneration>(
      "AppGeneration", json::field("id", &AppGeneration::id), json::field("status", &AppGeneration::status),
      json::field("commit", &AppGeneration::commit), json::field("startedAt", &AppGeneration::started_at),
      json::field("finishedAt", &AppGeneration::finished_at),
      json::field("filesAnalysed", &AppGeneration::files_analysed), json::field("nodes", &AppGeneration::nodes),
      json::field("edges", &AppGeneration::edges), json::field("spendUsd", &AppGeneration::spend_usd),
      json::field("spendTokens", &AppGeneration::spend_tokens), json::field("mode", &AppGeneration::mode),
      json::field("actor", &AppGeneration::actor), json::field("note", &AppGeneration::note),
      json::field("error", &AppGeneration::error), json::field("pruned", &AppGeneration::pruned),
      json::field("current", &AppGeneration::current), json::field("project", &AppGeneration::project));
  return r;
}

const json::Record<WriteReport>& WriteReport::json_record() {
  static const auto r = json::record<WriteReport>(
      "WriteReport", json::field("carried", &WriteReport::carried),
      json::field("carriedEdges", &WriteReport::carried_edges), json::field("retired", &WriteReport::retired),
      json::field("revived", &WriteReport::revived), json::field("droppedEdges", &WriteReport::dropped_edges),
      json::field("droppedAuthoredEdges", &WriteReport::dropped_authored_edges),
      json::field("duplicateEdges", &WriteReport::duplicate_edges),
      json::field("keptAuthoredText", &WriteReport::kept_authored_text),
      json::field("warnings", &WriteReport::warnings));
  return r;
}

// The order of this list is what users see, since check_type joins it into its messages. The names
// also serve as id prefixes in check_node_id, so renaming one makes ids with the old prefix fail
// that check.
const std::vector<std::string>& node_types() {
  static const std::vector<std::string> t = {"file",     "function", "class",    "module",   "concept", "config",
                                             "document", "service",  "table",    "endpoint", "pipeline", "schema",
                                             "resource", "domain",   "flow",     "step",     "feature"};
  return t;
}

// Returns nullopt for a storable type, else the message. The match is exact, so "File" is refused
// as unknown although "file" is accepted.
std::optional<std::string> check_type(std::string_view id, std::string_view type) {
  const auto& t = node_types();
  if (std::find(t.begin(), t.end(), type) != t.end()) return std::nullopt;
  // This second list changes only the wording: its types are refused too, but with the reason that
  // they belong to another sort of graph.
  static const std::vector<std::string_view> other = {"article", "entity",    "topic",        "claim",
                                                      "source",  "page",      "screen",       "component",
                                                      "componentSet", "instance", "token"};
  if (std::find(other.begin(), other.end(), type) != other.end())
    return "node '" + std::string(id) + "' has the type '" + std::string(type) +
           "', which the reference keeps for its knowledge and design graphs: an Application does not store it "
           "(types: " +
           text::join(t) + ")";
  return "node '" + std::string(id) + "' has the unknown type '" + std::string(type) + "' (types: " + text::join(t) + ")";
}

// Expects a type that check_type has already accepted, as it tests only that the id begins with
// whatever type it is given.
std::optional<std::string> check_node_id(std::string_view id, std::string_view type) {
  bool control = false;
  // Control characters are looked for by code point, not by byte. In UTF-8 the letter U+00C9 is
  // the bytes C3 89, and a byte test for 0x7F to 0x9F would wrongly refuse it for the 89.
  for (std::size_t at = 0; at < id.size();) {
    const auto d = text::decode_step(id.substr(at));
    control = control || d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F);
    // A decode that reports no length still moves on by one byte, otherwise the loop would never
    // end.
    at += d.len ? d.len : 1;
  }
  // Runs before the prefix test because that message quotes the id in full; past this point the id
  // is bounded in size and free of control characters. Here it is cut to 60 characters for the
  // same reason.
  if (id.empty() || id.size() > 1024 || control)
    return "the id '" + std::string(text::truncate_chars(id, 60)) + "' must be 1 to 1024 characters with no control characters";
  const std::string prefix = std::string(type) + ":";
  // With type "file", "file:a.cpp" passes, "class:a" fails on the prefix, and a bare "file:" fails
  // because nothing follows the colon.
  if (!id.starts_with(prefix) || id.size() == prefix.size())
    return "the id '" + std::string(id) + "' must start with its type and a colon ('" + std::string(type) + ":...')";
  return std::nullopt;
}

// Finds the group by a linear search, and nullopt means the edge type is unknown. No type stands
// in two groups, so the order of the groups does not affect the answer. The returned view points
// at a string literal and stays valid for the life of the program.
std::optional<std::string_view> edge_group(std::string_view type) {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> groups = {
      {"structural", {"imports", "exports", "contains", "inherits", "implements"}},
      {"behavioural", {"calls", "subscribes", "publishes", "middleware"}},
      {"dataFlow", {"reads_from", "writes_to", "transforms", "validates"}},
      {"dependencies", {"depends_on", "tested_by", "configures"}},
      {"semantic", {"related", "similar_to"}},
      {"infrastructure", {"deploys", "serves", "provisions", "triggers"}},
      {"schema", {"migrates", "documents", "routes", "defines_schema"}},
      {"domain", {"contains_flow", "flow_step", "cross_domain"}},
      {"knowledge", {"cites", "contradicts", "builds_on", "exemplifies", "categorized_under", "authored_by"}},
      {"design", {"instance_of", "variant_of", "uses_token"}}};
  for (const auto& [g, members] : groups)
    if (std::find(members.begin(), members.end(), type) != members.end()) return g;
  return std::nullopt;
}

// Folds synonyms into three stored words after trimming and lowercasing: " Easy " gives "simple"
// and "MEDIUM" gives "moderate". Absent and blank input both succeed with an empty optional, so a
// caller must tell "no complexity" apart from a failure.
Result<std::optional<std::string>> normalize_complexity(const std::optional<std::string>& c) {
  if (!c) return std::optional<std::string>();
  const std::string low = text::ascii_lower(text::trim(*c));
  if (low.empty()) return std::optional<std::string>();
  if (low == "low" || low == "easy" || low == "simple") return std::optional<std::string>("simple");
  if (low == "medium" || low == "moderate") return std::optional<std::string>("moderate");
  if (low == "high" || low == "hard" || low == "complex") return std::optional<std::string>("complex");
  return fail("the complexity '" + low + "' is not one of simple, moderate, complex");
}

// Returns scan, person or agent. The stated source counts only for an import: "person" gives
// "person" with import set and "scan" without it.
Result<std::string> normalize_source(const std::optional<std::string>& s, bool import) {
  // Outside an import the value is not even looked at, so an invalid one raises no error there.
  if (!s || !import) return std::string("scan");
  const std::string t(text::trim(*s));
  if (t.empty()) return std::string("scan");
  // Unlike complexity, the text is trimmed but not lowercased, so "Person" is refused.
  if (t == "scan" || t == "person" || t == "agent") return t;
  return fail("the source '" + t + "' is not one of scan, person, agent");
}

// Equal ends are a one-line range, so [5, 5] passes, as does [0, 0]. [7, 3] and [-1, 4] are
// refused. A negative end needs no test of its own, because it would lie before a start that is at
// least 0.
std::optional<std::string> check_line_range(std::int64_t start, std::int64_t end) {
  if (start < 0 || end < start)
    return "the lineRange [" + std::to_string(start) + ", " + std::to_string(end) +
           "] must be two lines, the first not after the last";
  return std::nullopt;
}

// Merges the two inputs into one object. JSON null counts as absent for both, so the result may be
// empty but is never null.
Result<json::Object> build_meta(const std::optional<json::Value>& meta, const std::optional<json::Value>& domain_meta) {
  json::Object o;
  if (meta && !meta->is_null()) {
    const json::Object* m = meta->get_object();
    if (!m) return fail("'meta' must be an object");
    o = *m;
  }
  // Must come after meta is copied in, because that assignment replaces the whole object and would
  // wipe out domainMeta.
  if (domain_meta && !domain_meta->is_null()) {
    if (!domain_meta->is_object()) return fail("'domainMeta' must be an object");
    o.set("domainMeta", *domain_meta);
  }
  // Checked on the merged object. A missing or null featureId is fine; a number, for example, is
  // refused here so that later readers can rely on text.
  if (const json::Value* f = o.find("featureId"); f && !f->is_null() && !f->is_string())
    return fail("'meta.featureId' must be a string");
  return o;
}

std::string project_info_text(const ProjectIn& p) { return json::to_json(p); }

namespace {
// One row of the generation column list, with the current mark.
AppGeneration app_generation_row(store::store_db::Stmt& st, std::optional<std::int64_t> current) {
  AppGeneration g;
  g.id = st.int64(0);
  g.status = st.text(1);
  g.commit = st.opt_text(2);
  g.started_at = st.text(3);
  g.finished_at = st.opt_text(4);
  g.files_analysed = st.int64(5);
  g.nodes = st.int64(6);
  g.edges = st.int64(7);
  g.spend_usd = st.real(8);
  g.spend_tokens = st.int64(9);
  g.mode = st.text(10);
  g.actor = st.opt_text(11);
  g.note = st.opt_text(12);
  g.error = st.opt_text(13);
  g.pruned = st.int64(14) != 0;
  // False for each row when no generation is current.
  g.current = current && *current == g.id;
  // Project text that does not parse becomes JSON null instead of an error, so one bad row does
  // not block the whole list.
  auto p = json::parse(st.text(15));
  g.project = p ? std::move(*p) : json::Value();
  return g;
}
// The place of each name is the index app_generation_row reads: id is 0, pruned is 14 and
// project_info is 15. Add a column at the end, or renumber the reader with it.
constexpr std::string_view kGenerationColumns =
    "id, status, commit_hash, started_at, finished_at, files_analysed, nodes, edges, spend_usd, spend_tokens, mode, "
    "actor, note, error, pruned, project_info";
}  // namespace

// The pointer lives in the single row with id 1. A missing row is a normal answer, nullopt,
// meaning no generation is current yet.
Answer<std::optional<std::int64_t>> current_generation(Conn& c) {
  auto st = c.prepare("SELECT generation FROM app_current WHERE id = 1");
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  auto row = st->step();
  if (!row) return fail_with(ApiError::from_sqlite(row.error()));
  return *row ? std::optional<std::int64_t>(st->int64(0)) : std::nullopt;
}

// Has three outcomes: an error, an empty optional for an unknown id, or the record. It returns a
// generation whatever its status, pruned or not; resolve_generation is the one that filters.
Answer<std::optional<AppGeneration>> generation_record(Conn& c, std::int64_t id) {
  auto cur = current_generation(c);
  if (!cur) return fail_with(std::move(cur.error()));
  auto st = c.prepare("SELECT " + std::string(kGenerationColumns) + " FROM app_generation WHERE id = ?1");
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail_with(ApiError::from_sqlite(row.error()));
  if (!*row) return std::optional<AppGeneration>();
  AppGeneration g = app_generation_row(*st, *cur);
  return std::optional<AppGeneration>(std::move(g));
}

// Without an id this is just the current generation, which can be empty, so callers must handle
// nullopt. With an id the answer is that same id or a 404, never empty.
Answer<std::optional<std::int64_t>> resolve_generation(Conn& c, std::optional<std::int64_t> asked) {
  if (!asked) return current_generation(c);
  auto g = generation_record(c, *asked);
  if (!g) return fail_with(std::move(g.error()));
  const std::string id = std::to_string(*asked);
  // The order sets the message: a missing generation first, then one that is not ready, then a
  // pruned one. A generation that is both unready and pruned is reported by its status.
  if (!*g) return fail_with(ApiError::make(404, "unknown_generation", "no generation " + id));
  if ((*g)->status != "ready")
    return fail_with(ApiError::make(404, "unknown_generation",
                                    "generation " + id + " is " + (*g)->status + ": only a ready generation can be read"));
  // The record outlives its node and edge rows, so without this test a pruned generation would
  // read as an empty graph. The 3 in the text is fixed, while prune_generations takes its own keep
  // count, so change the two together.
  if ((*g)->pruned)
    return fail_with(ApiError::make(404, "unknown_generation",
                                    "generation " + id +
                                        " was pruned: only the current one and the last 3 before it keep their rows"));
  return asked;
}

// Reads the current id once before the list, so the mark on the rows and the "current" key come
// from the same value.
Answer<json::Value> generations(Conn& c) {
  auto cur = current_generation(c);
  if (!cur) return fail_with(std::move(cur.error()));
  auto st = c.prepare("SELECT " + std::string(kGenerationColumns) + " FROM app_generation ORDER BY id DESC");
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  json::Array list;
  // A step has three results: an error ends the call and discards the rows gathered so far, false
  // means no more rows, and true means a row is ready.
  for (;;) {
    auto row = st->step();
    if (!row) return fail_with(ApiError::from_sqlite(row.error()));
    if (!*row) break;
    list.push_back(json::to_value(app_generation_row(*st, *cur)));
  }
  json::Object o;
  o.push_back("generations", json::Value(std::move(list)));
  // Written as null when nothing is current, so the key is there either way.
  o.push_back("current", *cur ? json::Value(static_cast<long long>(**cur)) : json::Value());
  return json::Value(std::move(o));
}

// An unknown generation gives an empty array, not an error, so resolve the id first if that
// difference matters.
Answer<json::Value> layer_list(Conn& c, std::int64_t generation) {
  // The count is a subquery, not a join, so a layer with no live nodes is still listed with 0.
  // Retired nodes are left out of it. Ordering by id after ord keeps layers with equal ord in a
  // stable order.
  auto st = c.prepare(
      "SELECT l.id, l.name, l.description, (SELECT count(*) FROM app_node n WHERE n.generation = l.generation AND "
      "n.layer = l.id AND n.retired = 0) FROM app_layer l WHERE l.generation = ?1 ORDER BY l.ord, l.id");
  if (!st) return fail_with(ApiError::from_sqlite(st.error()));
  st->bind(1, generation);
  json::Array out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail_with(ApiError::from_sqlite(row.error()));
    if (!*row) break;
    json::Object l;
    l.push_back("id", json::Value(st->text(0)));
    l.push_back("name", json::Value(st->text(1)));
    l.push_back("description", json::Value(st->text(2)));
    l.push_back("count", json::Value(static_cast<long long>(st->int64(3))));
    out.push_back(json::Value(std::move(l)));
  }
  return json::Value(std::move(out));
}

// Turns both records into JSON through their field tables, so a field added there shows up in this
// answer without a change here.
json::Value write_answer(const AppGeneration& g, const WriteReport& r) {
  json::Object o;
  o.push_back("generation", json::to_value(g));
  o.push_back("report", json::to_value(r));
  return json::Value(std::move(o));
}

}  // namespace rez::app_graph

// These lines stand outside the namespace, so the type names are written in full.
REZ_JSON_RECORD(rez::app_graph::GenerationInput);
REZ_JSON_RECORD(rez::app_graph::AppGeneration);
REZ_JSON_RECORD(rez::app_graph::WriteReport);
REZ_JSON_RECORD(rez::app_graph::ProjectIn);
