/*
 * Turns a project's attachments, uploaded files and artifacts into graph nodes, each with text
 * chunks and a part_of edge to the project. Attachments and files are read only when the folder
 * has a rez.json; artifacts come from the loaded project either way. A listing that cannot be read
 * fails the whole run, while trouble with a single item becomes a warning and its node is still
 * indexed by name.
 */
#include "kg/sources/attachments.hpp"

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/sources/blocks.hpp"
#include "project/collections/list.hpp"
#include "v2/project_records/records.hpp"
#include "project/project_store/artifacts.hpp"
#include "v2/layout/parts.hpp"
#include "zid/registry/registry.hpp"

namespace rez::sources {

namespace {

bool attachments_blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

}  // namespace

// Parameters matter for the application types, which are compared whole: "text/plain;
// charset=utf-8" passes by its prefix, but "application/json; charset=utf-8" does not.
bool is_textual_mime(std::string_view m) {
  return m.starts_with("text/") || m == "application/json" || m == "application/javascript" ||
         m == "application/xml" || m.ends_with("+json") || m.ends_with("+xml");
}

// Splits the body at blank lines and packs the paragraphs into chunks of up to 1500 bytes, header
// included. With a 20-byte header and paragraphs of 700, 700 and 200 bytes, the first two give 20
// + 700 + 2 + 700 = 1422 and share a chunk; the third would make 1624 and starts a new one.
std::vector<std::string> attachment_chunks(std::string_view kind, std::string_view title, std::string_view body) {
  const std::string header = chunk_header(kind, title);
  std::vector<std::string> parts;
  std::size_t at = 0;
  // A body that ends in a blank line leaves at equal to its size, where substr still gives an
  // empty part and does not throw.
  while (at <= body.size()) {
    auto next = body.find("\n\n", at);
    auto part = text::trim(body.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (!part.empty()) parts.emplace_back(part);
    if (next == std::string_view::npos) break;
    at = next + 2;
  }
  std::vector<std::string> out;
  std::string current;
  for (const auto& p : parts) {
    // The check for an empty current keeps a paragraph that is too long by itself from first
    // pushing a bare header. Such a paragraph is kept whole, so a chunk can exceed 1500.
    if (!current.empty() && header.size() + current.size() + 2 + p.size() > 1500) {
      out.push_back(header + current);
      current.clear();
    }
    if (!current.empty()) current += "\n\n";
    current += p;
  }
  if (!current.empty()) out.push_back(header + current);
  // An empty body still gives one chunk, so the node can be found by its title.
  if (out.empty()) out.push_back(header);
  return out;
}

Result<SourceOutput> AttachmentsSource::collect(const SourceContext& cx) const {
  const std::string at = time::now_rfc3339();
  const std::string project_node = "project:" + cx.project_id;
  SourceOutput out;
  auto& b = out.batch;
  auto add_chunks = [&](const std::string& id, const std::vector<std::string>& texts) {
    std::uint32_t ord = 0;
    for (const auto& t : texts) b.chunks.push_back(node_chunk(id, ord++, t));
  };
  const fs::path folder = cx.root / cx.project_id;
  std::error_code ec;
  // With the error code a failed check does not throw; it reads as no store and skips to the
  // artifacts.
  const bool store = fs::exists(folder / "rez.json", ec);

  if (store && cx.project) {
    auto listed = layout::attachment_entries(folder);
    if (!listed) return fail(listed.error());
    const auto specs = collections::served_specs(cx.root, *cx.project).specs;
    const auto kinds = load_task_kinds(cx);
    for (const auto& a : listed->attachments) {
      const std::string id = "attachment:" + a.id;
      const std::string kind = *json::to_value(a.kind).get_string();
      model::Node n;
      n.id = id;
      n.kind = "attachment";
      n.title = attachments_blank(a.title) ? a.ref : *a.title;
      n.props.push_back("ref", a.ref);
      n.props.push_back("kind", kind);
      if (a.note) n.props.push_back("note", *a.note);
      n.props.push_back("addedBy", a.added_by);
      // Links and repos get a url whatever their ref looks like, other kinds only when it starts
      // with a web scheme.
      if (kind == "link" || kind == "repo" || a.ref.starts_with("http://") || a.ref.starts_with("https://"))
        n.props.push_back("url", a.ref);
      n.source = "attachments";
      n.origin = origin_of("attachment", a.id);
      n.updated_at = a.at;
      std::string text = chunk_header("attachment", n.title) + n.title;
      if (a.note) text += "\n" + *a.note;
      b.chunks.push_back(node_chunk(id, 0, std::move(text)));
      b.edges.push_back(plain_edge(id, project_node, "part_of", "attachments"));
      // A target that does not resolve costs only this edge; the node, its chunk and its part_of
      // edge remain.
      if (auto to = resolve_ref(*cx.project, cx.project_id, registry::get(), specs, kinds, a.target)) {
        b.edges.push_back(plain_edge(id, *to, "attached_to", "attachments"));
      } else {
        out.warnings.push_back("attachments: " + a.id + "'s target '" + a.target + "' does not resolve to a node");
      }
      // The node is moved last because its title is still read above.
      b.nodes.push_back(std::move(n));
    }
    auto files = layout::file_entries(folder);
    if (!files) return fail(files.error());
    for (const auto& f : *files) {
      // Files that are not text or are over the cap are left out with no node and no warning.
      if (!is_textual_mime(f.mime) || f.bytes > kAttachmentBodyCap) continue;
      const std::string id = "doc:" + f.id;
      model::Node n;
      n.id = id;
      n.kind = "doc";
      n.title = text::trim(f.name).empty() ? f.id : f.name;
      n.props.push_back("mime", f.mime);
      n.props.push_back("size", f.bytes);
      n.source = "attachments";
      n.origin = origin_of("file", f.id);
      n.updated_at = f.created_at;
      // Uploaded bodies live in the file storage, which this build does not
      // keep on the local disk: the file is indexed by its name.
      out.warnings.push_back("attachments: " + f.id + "'s text body was not available \xE2\x80\x94 name and path only");
      b.chunks.push_back(node_chunk(id, 0, chunk_header("doc", n.title)));
      b.edges.push_back(plain_edge(id, project_node, "part_of", "attachments"));
      b.nodes.push_back(std::move(n));
    }
  }

  if (cx.project) {
    for (const auto& art : cx.project->artifacts) {
      const std::string id = "artifact:" + art.path;
      model::Node n;
      n.id = id;
      n.kind = "artifact";
      n.title = art.path;
      n.props.push_back("path", art.path);
      json::Object origin;
      origin.push_back("path", art.path);
      n.origin = json::Value(std::move(origin));
      n.source = "attachments";
      // The time of this run is used for the artifact's update time.
      n.updated_at = at;
      // Read with no link followed and no more than one byte past the cap.
      auto body = project::read_artifact_capped(cx.root, cx.project_id, art.path, kAttachmentBodyCap);
      // The read has three outcomes: an error, an empty optional for a body over the cap, and the
      // body itself, which takes two dereferences to reach.
      if (!body) {
        out.warnings.push_back("artifacts: " + art.path + " unreadable (" + body.error().message + ")");
        b.chunks.push_back(node_chunk(id, 0, chunk_header("artifact", n.title)));
      } else if (!*body) {
        out.warnings.push_back("artifacts: " + art.path + " body over the 256KB cap \xE2\x80\x94 path indexed, text not");
        b.chunks.push_back(node_chunk(id, 0, chunk_header("artifact", n.title)));
      } else {
        add_chunks(id, attachment_chunks("artifact", n.title, **body));
      }
      b.edges.push_back(plain_edge(id, project_node, "part_of", "attachments"));
      b.nodes.push_back(std::move(n));
    }
  }
  // Here b refers to the batch inside out, so this empties it. The warnings are not part of the
  // batch and have to be carried over separately.
  auto done = complete_output(std::move(b), "attachments", at);
  done.warnings = std::move(out.warnings);
  return done;
}

}  // namespace rez::sources
