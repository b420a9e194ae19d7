/*
 * Walks the project's steps in document order and builds one batch: a step node with its
 * completion, the step's text in chunks, edges both ways between step and project, then a concept
 * node for each knowledge block. Completion is joined in by block id from the separately loaded
 * project state. Step and concept texts both go through append_value_text, which flattens loose
 * JSON values into lines.
 */
#include "kg/sources/spec.hpp"

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"
#include "project/project_state/state_doc.hpp"
#include "v2/project_records/records.hpp"
#include "zid/chunk/chunk.hpp"

namespace rez::sources {

namespace {

// The newline goes in before a piece and only when out already holds text, so blank pieces leave
// no empty lines: "a", "  " and " b " give "a\nb".
void spec_append_text(std::string& out, std::string_view t) {
  auto trimmed = text::trim(t);
  if (trimmed.empty()) return;
  if (!out.empty()) out += '\n';
  out.append(trimmed);
}

}  // namespace

// Object keys, numbers, booleans and nulls add nothing: ["x", 1, {"k": "y"}] gives "x" and "y" on
// two lines.
void append_value_text(std::string& out, const json::Value& v) {
  if (const auto* s = v.get_string()) {
    spec_append_text(out, *s);
  } else if (const auto* a = v.get_array()) {
    for (const auto& item : *a) append_value_text(out, item);
  } else if (const auto* o = v.get_object()) {
    for (const auto& [key, item] : *o) append_value_text(out, item);
  }
}

Result<SourceOutput> SpecSource::collect(const SourceContext& cx) const {
  const std::string at = time::now_rfc3339();
  const std::string project_node = "project:" + cx.project_id;
  model::Batch b;
  // Without a loaded project the run still succeeds, with an empty batch.
  if (!cx.project) return complete_output(std::move(b), "spec", at);
  const auto checks = project_state::load(cx.root, cx.project_id).checks;

  std::uint64_t order = 0;
  for (const auto& step : cx.project->steps) {
    const std::string id = "step:" + step.id;
    const std::string title = text::trim(step.title).empty() ? step.id : step.title;
    // Blocks with no entry in checks are skipped and don't hold the step back. Ticks of true and
    // none give "complete", true and false give "pending", and a step with no entries stays
    // "pending" because any is still false.
    bool any = false, all = true;
    for (const auto& block : step.blocks) {
      const auto tick = checks.find(block.id);
      if (tick == checks.end()) continue;
      any = true;
      all = all && tick->second;
    }
    model::Node n;
    n.id = id;
    n.kind = "step";
    n.title = title;
    n.status = any && all ? "complete" : "pending";
    n.props.push_back("order", order);
    n.source = "spec";
    n.origin = origin_of("step", step.id);
    n.updated_at = at;
    b.nodes.push_back(std::move(n));

    std::string body;
    if (step.eyebrow) spec_append_text(body, *step.eyebrow);
    if (step.narration) {
      if (step.narration->short_text) spec_append_text(body, *step.narration->short_text);
      if (step.narration->long_text) spec_append_text(body, *step.narration->long_text);
    }
    for (const auto& block : step.blocks)
      for (const auto& [key, value] : block.rest) append_value_text(body, value);
    const std::string header = chunk_header("step", title);
    std::uint32_t ord = 0;
    // A blank body makes no chunk, so such a step has only its node. The header is added after the
    // split, so each piece carries it and it doesn't count towards the 1500.
    if (!text::trim(body).empty())
      for (auto& piece : chunk::chunk_text(body, 1500)) b.chunks.push_back(node_chunk(id, ord++, header + piece));

    auto contains = plain_edge(project_node, id, "contains", "spec");
    contains.props.push_back("order", order);
    b.edges.push_back(std::move(contains));
    b.edges.push_back(plain_edge(id, project_node, "part_of", "spec"));

    for (const auto& block : step.blocks) {
      if (block.type != "knowledge") continue;
      const std::string cid = "concept:" + block.id;
      const json::Value* t = block.rest.find("title");
      // A block title that is missing, not a string or blank falls back to the step's title.
      const std::string ctitle = t && t->get_string() && !text::trim(*t->get_string()).empty() ? *t->get_string() : title;
      model::Node c;
      c.id = cid;
      c.kind = "concept";
      c.title = ctitle;
      c.source = "spec";
      c.origin = origin_of("block", block.id);
      c.updated_at = at;
      b.nodes.push_back(std::move(c));
      std::string ctext;
      for (const auto& [key, value] : block.rest) append_value_text(ctext, value);
      // Unlike a step's text, this is one unsplit chunk, written even when ctext is empty.
      b.chunks.push_back(node_chunk(cid, 0, chunk_header("concept", ctitle) + ctext));
      b.edges.push_back(plain_edge(cid, id, "part_of", "spec"));
    }
    ++order;
  }
  return complete_output(std::move(b), "spec", at);
}

}  // namespace rez::sources
