#include "kg/sources/docs.hpp"

#include <algorithm>
#include <utility>

#include "base/filesys/regular_file.hpp"
#include "base/parallel/parallel.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "kg/code_source/code_source.hpp"
#include "kg/kg_scope/project_scope.hpp"
#include "kg/sources/blocks.hpp"
#include "zid/chunk/chunk.hpp"
#include "zid/graph_util/graph_util.hpp"

namespace rez::sources {

namespace {

// The file's bytes, within the walk's size cap: one open that follows no
// link and takes only a regular file, then its reading.
std::optional<std::string> docs_read(const fs::path& p) {
  return filesys::read_regular(p, walk::kSizeCap, true).bytes;
}

std::string docs_path_text(const fs::path& p) { return p.generic_string(); }

}  // namespace

bool DocsSource::applies(const SourceContext& cx) const { return has_repository(cx); }

std::string doc_title(std::string_view text, std::string_view path) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.starts_with('#') || (line.size() > 1 && line[1] == '#')) continue;
    auto rest = text::trim(line.substr(1));
    while (rest.ends_with('#')) rest.remove_suffix(1);
    rest = text::trim(rest);
    if (!rest.empty()) return std::string(rest);
  }
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(name.empty() ? path : name);
}

namespace {

// The document's node and chunks from its bytes, stamped `at`, appended.
void index_doc_bytes(std::vector<model::Node>& nodes, std::vector<model::Chunk>& chunks, const walk::FileEntry& entry,
                     const std::string& bytes, const std::string& at) {
  // Valid UTF-8 (nearly every document) is cut where it lies, uncopied.
  std::string repaired;
  std::string_view content = bytes;
  if (!text::valid_utf8(bytes)) content = repaired = text::lossy_utf8(bytes);
  const std::string path = docs_path_text(entry.path);
  const std::string id = "doc:" + path;

  model::Node n;
  n.id = id;
  n.kind = "doc";
  n.title = doc_title(content, path);
  n.props.push_back("path", path);
  n.props.push_back("size", entry.size);
  n.props.push_back("lines", code_source::count_lines(content));
  json::Object origin;
  origin.push_back("path", path);
  n.origin = json::Value(std::move(origin));
  n.source = "docs";
  n.updated_at = at;
  nodes.push_back(std::move(n));

  const std::string header = chunk::context_header("doc", path, {{"path", path}});
  // Each piece is copied once, straight into its chunk's text.
  auto pieces = chunk::markdown_pieces(content, 1400);
  chunks.reserve(chunks.size() + pieces.size());
  std::uint32_t ord = 0;
  for (auto& piece : pieces) {
    std::string text;
    text.reserve(header.size() + piece.text.size());
    text.append(header).append(piece.text);
    auto c = node_chunk(id, ord++, std::move(text));
    c.meta.push_back("path", path);
    if (!piece.heading_path.empty()) c.meta.push_back("heading", std::move(piece.heading_path));
    chunks.push_back(std::move(c));
  }
}

// The cursor of a path -> hash list already in path order.
template <class Files>
json::Value docs_cursor(Files&& files) {
  json::Object map;
  for (auto& [path, hash] : files) map.push_back(std::string(path), std::move(hash));
  json::Object cursor;
  cursor.push_back("files", json::Value(std::move(map)));
  return json::Value(std::move(cursor));
}

}  // namespace

std::optional<std::string> index_doc(model::Batch& batch, const fs::path& repo, const walk::FileEntry& entry) {
  auto bytes = docs_read(repo / entry.path);
  if (!bytes) return std::nullopt;
  index_doc_bytes(batch.nodes, batch.chunks, entry, *bytes, time::now_rfc3339());
  // The hash of the bytes just read, not of a second reading.
  return graph_util::sha256_hex(*bytes);
}

void add_dir_nodes(model::Batch& batch, std::string_view source, std::string_view project_id,
                   std::string_view file_kind, const std::vector<std::string>& files) {
  auto plan = walk::folder_plan(project_id, file_kind, files);
  const std::string at = time::now_rfc3339();
  batch.nodes.reserve(batch.nodes.size() + plan.folders.size());
  batch.edges.reserve(batch.edges.size() + plan.links.size());
  for (const auto& folder : plan.folders) {
    model::Node n;
    n.id = "dir:" + folder;
    n.kind = "dir";
    n.title = walk::folder_title(folder);
    n.props.push_back("path", folder);
    json::Object origin;
    origin.push_back("path", folder);
    n.origin = json::Value(std::move(origin));
    n.source = std::string(source);
    n.updated_at = at;
    batch.nodes.push_back(std::move(n));
  }
  for (auto& l : plan.links)
    batch.edges.push_back(plain_edge(std::move(l.from), std::move(l.to), std::move(l.rel), source));
}

std::map<std::string, std::string> cursor_files(const std::optional<json::Value>& cursor) {
  std::map<std::string, std::string> out;
  if (!cursor || !cursor->get_object()) return out;
  const auto* files = cursor->find("files");
  if (!files || !files->get_object()) return out;
  for (const auto& [path, hash] : *files->get_object())
    if (const auto* s = hash.get_string()) out[path] = *s;
  return out;
}

const json::Object* plain_cursor_files(const std::optional<json::Value>& cursor) {
  const json::Object* o = cursor ? cursor->get_object() : nullptr;
  if (!o || o->size() != 1) return nullptr;
  const json::Value* files = o->find("files");
  const json::Object* f = files ? files->get_object() : nullptr;
  if (!f) return nullptr;
  const std::string* last = nullptr;
  for (const auto& [path, hash] : *f) {
    if (!hash.get_string() || (last && !(*last < path))) return nullptr;
    last = &path;
  }
  return f;
}

namespace {

// Where the path is or would go in a plain list.
std::vector<json::Member>::const_iterator plain_place(const json::Object& files, std::string_view path) {
  const auto& m = files.members();
  return std::lower_bound(m.begin(), m.end(), path,
                          [](const json::Member& x, std::string_view p) { return x.first < p; });
}

// A plain list with the path's hash set (in its place) or the path gone.
void plain_set(json::Object& files, const std::string& path, std::optional<std::string> hash) {
  auto& m = files.members();
  auto it = m.begin() + (plain_place(files, path) - files.members().cbegin());
  const bool there = it != m.end() && it->first == path;
  if (!hash) {
    if (there) m.erase(it);
  } else if (there) {
    it->second = json::Value(std::move(*hash));
  } else {
    m.insert(it, json::Member(path, json::Value(std::move(*hash))));
  }
}

}  // namespace

bool plain_cursor_holds(const json::Object& files, std::string_view path) {
  auto it = plain_place(files, path);
  return it != files.members().end() && it->first == path;
}

Result<SourceOutput> DocsSource::collect(const SourceContext& cx) const {
  if (!cx.repo) return fail("docs: this project has no repository to index");
  const fs::path& repo = *cx.repo;
  auto scope = scope_of(cx);
  if (!scope) return std::unexpected(scope.error());

  SourceOutput out;
  auto& b = out.batch;
  std::vector<std::string> tree;
  const bool full = cx.mode == jobs::JobMode::Full;
  if (!full && cx.changed_paths) {
    // A plain cursor is edited in a copy of its own, path by path, rather
    // than read into a list and written out again whole.
    if (const json::Object* plain = plain_cursor_files(cx.cursor)) {
      json::Value cursor = *cx.cursor;
      json::Object& files = *cursor.get_object()->find("files")->get_object();
      for (const auto& changed : *cx.changed_paths) {
        auto entry = walk::classify_file(repo, changed);
        if (entry && entry->is_doc && kg_scope::allows(*scope, docs_path_text(entry->path))) {
          const std::string path = docs_path_text(entry->path);
          if (auto hash = index_doc(b, repo, *entry)) {
            plain_set(files, path, std::move(*hash));
            tree.push_back(path);
          } else {
            out.warnings.push_back("docs: could not read " + path);
          }
          continue;
        }
        if (plain_cursor_holds(*plain, changed)) {
          b.delete_nodes.push_back("doc:" + changed);
          plain_set(files, changed, std::nullopt);
        }
      }
      add_dir_nodes(b, "docs", cx.project_id, "doc", tree);
      out.cursor = std::move(cursor);
      return out;
    }
  }
  const auto previous = cursor_files(cx.cursor);
  if (!full && cx.changed_paths) {
    std::map<std::string, std::string> files = previous;
    for (const auto& changed : *cx.changed_paths) {
      auto entry = walk::classify_file(repo, changed);
      if (entry && entry->is_doc && kg_scope::allows(*scope, docs_path_text(entry->path))) {
        const std::string path = docs_path_text(entry->path);
        if (auto hash = index_doc(b, repo, *entry)) {
          files[path] = *hash;
          tree.push_back(path);
        } else {
          out.warnings.push_back("docs: could not read " + path);
        }
        continue;
      }
      if (previous.contains(changed)) {
        b.delete_nodes.push_back("doc:" + changed);
        files.erase(changed);
      }
    }
    add_dir_nodes(b, "docs", cx.project_id, "doc", tree);
    out.cursor = docs_cursor(files);
    return out;
  }
  // The walk leaves the binary probe to this reading of each document.
  std::vector<walk::FileEntry> docs;
  for (auto& entry : walk::walk_scoped(repo, *scope, cx.walks, walk::Probe::Caller))
    if (entry.is_doc) docs.push_back(std::move(entry));
  // Each document is read once, hashed and cut on its own (over every
  // core), then the pieces join the batch in the walk's order. One
  // that cannot be read or holds a zero byte early on is left out, as the
  // walk's own probe would.
  struct DocRead {
    std::string path, hash;
    std::vector<model::Node> nodes;
    std::vector<model::Chunk> chunks;
    bool left_out = false;
  };
  std::vector<DocRead> reads(docs.size());
  const std::string at = time::now_rfc3339();  // one stamp for the run's documents
  parallel::for_each_index(docs.size(), [&](std::size_t i) {
    auto& r = reads[i];
    r.path = docs_path_text(docs[i].path);
    auto bytes = docs_read(repo / docs[i].path);
    if (!bytes || walk::looks_binary(*bytes)) {
      r.left_out = true;
      return;
    }
    r.hash = graph_util::sha256_hex(*bytes);
    auto known = previous.find(r.path);
    if (full || known == previous.end() || known->second != r.hash)
      index_doc_bytes(r.nodes, r.chunks, docs[i], *bytes, at);
  }, parallel::core_threads());
  // Each document's records go to their places in the batch (in the
  // walk's order) on every core; one left out made none.
  std::vector<std::pair<std::size_t, std::size_t>> at_of(reads.size());
  std::size_t nodes = 0, chunks = 0, kept = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    at_of[i] = {nodes, chunks};
    nodes += reads[i].nodes.size();
    chunks += reads[i].chunks.size();
    kept += reads[i].left_out ? 0 : 1;
  }
  b.nodes.resize(nodes);
  b.chunks.resize(chunks);
  parallel::for_each_index(reads.size(), [&](std::size_t i) {
    auto& r = reads[i];
    std::move(r.nodes.begin(), r.nodes.end(), b.nodes.begin() + static_cast<std::ptrdiff_t>(at_of[i].first));
    std::move(r.chunks.begin(), r.chunks.end(), b.chunks.begin() + static_cast<std::ptrdiff_t>(at_of[i].second));
  }, parallel::core_threads());
  tree.reserve(kept);
  // The new path -> hash list: in the walk's order first, then in path
  // order for the cursor and the comparison with the previous one.
  std::vector<std::pair<std::string, std::string>> files;
  files.reserve(kept);
  for (auto& r : reads) {
    if (r.left_out) continue;
    files.emplace_back(r.path, std::move(r.hash));
    tree.push_back(std::move(r.path));
  }
  const auto by_path = [](const auto& x, const auto& y) { return x.first < y.first; };
  if (!std::is_sorted(files.begin(), files.end(), by_path)) std::sort(files.begin(), files.end(), by_path);
  // Both lists in path order: one walk finds the documents that are gone.
  auto now = files.begin();
  for (const auto& [path, hash] : previous) {
    while (now != files.end() && now->first < path) ++now;
    if (now == files.end() || now->first != path) b.delete_nodes.push_back("doc:" + path);
  }
  if (full) b.complete_for_source = "docs";
  add_dir_nodes(b, "docs", cx.project_id, "doc", tree);
  out.cursor = docs_cursor(files);
  return out;
}

}  // namespace rez::sources
