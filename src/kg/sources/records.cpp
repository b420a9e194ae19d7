/*
 * Turns a project's stored decisions into graph data: each technology choice and each collection
 * record becomes one node, one or more text chunks, and an edge to the project node. One batch is
 * filled in two passes, technology first and then the served collections, and is handed over at
 * the end together with a single timestamp taken at the start. A record's text fields are
 * flattened to "name: value" lines, which pack_lines cuts into chunks, while its reference fields
 * become edges. A collection that fails to load ends the run with that error, so no partial batch
 * is returned.
 */
#include "kg/sources/records.hpp"

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"
#include "project/collections/list.hpp"
#include "project/collections/load.hpp"
#include "v2/project_records/records.hpp"
#include "zid/registry/registry.hpp"

namespace rez::sources {

namespace {

// A null pointer, a value that is not a string and an empty string all give "", so callers cannot
// tell them apart.
std::string records_text_of(const json::Value* v) {
  const std::string* s = v ? v->get_string() : nullptr;
  return s ? *s : std::string();
}

bool records_is_text(const json::Value* v) { return v && v->get_string(); }

}  // namespace

// Sizes are in bytes and count the header, which is repeated on every chunk. With a 10-byte
// header, limit 20 and three 4-byte lines, the first two fit (10+4+1+4 = 19) and the third would
// make 24, so it starts a second chunk.
std::vector<std::string> pack_lines(const std::string& header, const std::vector<std::string>& lines,
                                    std::size_t limit) {
  std::vector<std::string> out;
  std::string body;
  for (const auto& line : lines) {
    // The check on an empty body lets an overlong line through alone; without it a chunk holding
    // only the header would be pushed first.
    if (!body.empty() && header.size() + body.size() + 1 + line.size() > limit) {
      out.push_back(header + body);
      body.clear();
    }
    if (!body.empty()) body += '\n';
    body += line;
  }
  if (!body.empty()) out.push_back(header + body);
  if (out.empty()) out.push_back(header);
  return out;
}

// Entries may be plain strings or objects, and other types are skipped; a value that is not an
// array gives "". An object with option "A" and pros "fast" but no cons becomes "A — pros: fast".
std::string adr_options_text(const json::Value& options) {
  const auto* list = options.get_array();
  if (!list) return "";
  std::vector<std::string> lines;
  for (const auto& o : *list) {
    if (const auto* s = o.get_string()) {
      lines.push_back(*s);
      continue;
    }
    if (!o.get_object()) continue;
    std::string line = records_text_of(o.find("option"));
    std::string pros = records_text_of(o.find("pros")), cons = records_text_of(o.find("cons"));
    std::vector<std::string> parts;
    if (!pros.empty()) parts.push_back("pros: " + pros);
    if (!cons.empty()) parts.push_back("cons: " + cons);
    if (!parts.empty()) line += " \xE2\x80\x94 " + text::join(parts, "; ");
    lines.push_back(line);
  }
  return text::join(lines, "\n");
}

Result<SourceOutput> RecordsSource::collect(const SourceContext& cx) const {
  const std::string at = time::now_rfc3339();
  const std::string project_node = "project:" + cx.project_id;
  const auto& reg = registry::get();
  model::Batch b;
  if (!cx.project) return complete_output(std::move(b), "records", at);

  for (const auto& t : cx.project->technology) {
    model::Node n;
    n.id = "tech:" + t.id;
    n.kind = "tech";
    n.title = t.layer + ": " + t.choice;
    n.status = *json::to_value(t.status).get_string();
    n.props.push_back("layer", t.layer);
    n.source = "records";
    json::Object origin;
    origin.push_back("kind", "technology");
    origin.push_back("id", t.id);
    n.origin = json::Value(std::move(origin));
    // A choice without its own time takes the run's time, so its value changes from run to run.
    n.updated_at = t.updated_at.value_or(at);
    // The chunk and the edge read n.id, so both are built before the node is moved into the batch.
    b.chunks.push_back(node_chunk(n.id, 0, chunk_header("tech", n.title) + t.why.value_or("")));
    b.edges.push_back(part_of_edge(n.id, project_node));
    b.nodes.push_back(std::move(n));
  }

  const auto specs = collections::served_specs(cx.root, *cx.project).specs;
  // Task records are skipped below, yet other records can refer to them, and the target id of such
  // an edge needs the task's kind.
  const auto task_kinds = load_task_kinds(cx);
  static const std::string_view skipped[] = {"tasks", "scope", "prd", "brainstorm", "outline_edges", "features"};
  for (const auto& spec : specs) {
    if (std::find(std::begin(skipped), std::end(skipped), spec.id) != std::end(skipped)) continue;
    const std::string kind = collection_kind(reg, spec.id);
    auto loaded = collections::load_records(cx.root, cx.project_id, spec.id);
    if (!loaded) return fail(loaded.error());
    // These point into the fields of specs, which therefore has to outlive the loop and stay
    // unmodified.
    std::vector<const project::FieldSpec*> texts, refs;
    for (const auto& f : spec.fields) {
      if (f.type == project::FieldType::Text || f.type == project::FieldType::Markdown) texts.push_back(&f);
      if (f.type == project::FieldType::Ref) refs.push_back(&f);
    }
    for (const auto& rec : loaded->doc.records) {
      const std::string id = records_text_of(rec.find("id"));
      const std::string raw_title = records_text_of(rec.find("title"));
      const json::Value* fields_v = rec.find("fields");
      const json::Object empty;
      const json::Object& fields = fields_v && fields_v->get_object() ? *fields_v->get_object() : empty;

      model::Node n;
      n.id = kind + ":" + id;
      n.kind = kind;
      // A blank title falls back to the id; any other title is kept untrimmed.
      n.title = text::trim(raw_title).empty() ? id : raw_title;
      if (spec.status)
        if (const auto* s = fields.find(*spec.status); s && s->get_string()) n.status = *s->get_string();
      // An id such as "record:x" does not tell which collection it came from, so the property
      // keeps it.
      if (kind == "record") n.props.push_back("collection", spec.id);
      n.source = "records";
      json::Object origin;
      origin.push_back("kind", "record");
      origin.push_back("collection", spec.id);
      origin.push_back("id", id);
      n.origin = json::Value(std::move(origin));
      n.updated_at = records_text_of(rec.find("updatedAt"));

      std::vector<std::pair<std::string, std::string>> pairs;
      for (const auto* f : texts)
        if (const auto* v = fields.find(f->name); records_is_text(v)) pairs.emplace_back(f->name, *v->get_string());
      // Options can be structured, so they are flattened to text here; these lines follow those of
      // the spec's text fields.
      if (spec.id == "adr") {
        if (const auto* o = fields.find("options")) {
          auto text = adr_options_text(*o);
          if (!text.empty()) pairs.emplace_back("options", text);
        }
        for (const char* name : {"decidedBy", "question"})
          if (const auto* v = fields.find(name); records_is_text(v)) pairs.emplace_back(name, *v->get_string());
      }
      std::vector<std::string> lines;
      for (const auto& [name, value] : pairs)
        if (!text::trim(value).empty()) lines.push_back(name + ": " + value);
      const std::string header = chunk_header(kind, n.title);
      std::uint32_t ord = 0;
      // Ordinals restart at 0 for each record, and a record without any text still gets one chunk
      // holding its header.
      for (auto& t : pack_lines(header, lines)) b.chunks.push_back(node_chunk(n.id, ord++, std::move(t)));
      b.edges.push_back(part_of_edge(n.id, project_node));
      for (const auto* f : refs) {
        const auto* v = fields.find(f->name);
        if (!v || !v->get_string() || v->get_string()->empty()) continue;
        const std::string& value = *v->get_string();
        std::string target = f->ref && *f->ref == "tasks" ? task_kind_of(task_kinds, value)
                                                          : collection_kind(reg, f->ref.value_or(""));
        // The field's own name wins when the registry knows it as a relation. Otherwise a
        // reference to "prd" gives "specifies", and any other gives "applies_to".
        std::string rel = reg.rel(f->name) ? f->name : (f->ref && *f->ref == "prd" ? "specifies" : "applies_to");
        b.edges.push_back(plain_edge(n.id, target + ":" + value, rel, "records"));
      }
      b.nodes.push_back(std::move(n));
    }
  }
  return complete_output(std::move(b), "records", at);
}

}  // namespace rez::sources
