// The code source: file, folder and symbol nodes of the parsed languages,
// their contains, defines and imports links, the references from call sites
// to the symbols of the called name, and the files' chunks.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/time/time.hpp"
#include "kg/code_source/build_parts.hpp"
#include "kg/code_source/code_source.hpp"
#include "kg/kg_jobs/pipeline.hpp"
#include "kg/kg_scope/project_scope.hpp"
#include "kg/sources/blocks.hpp"
#include "kg/sources/docs.hpp"
#include "kg/walk/walk.hpp"
#include "zid/graph_store/graph_store.hpp"

namespace rez::kg_jobs {

namespace fs = std::filesystem;

namespace {

std::string code_path_text(const fs::path& p) { return p.generic_string(); }

// Appends the file's nodes, links and chunks.
void code_add_file(model::Batch& b, const code_source::FileIndex& f, std::uint64_t size, const std::string& at) {
  const std::string file_id = "file:" + f.path;
  model::Node n;
  n.id = file_id;
  n.kind = "file";
  n.title = f.path;
  n.props.push_back("path", f.path);
  n.props.push_back("size", size);
  n.props.push_back("lines", f.lines);
  if (f.language) n.props.push_back("lang", std::string(code_source::language_code(*f.language)));
  n.props.push_back("hash", f.hash);
  if (!f.unresolved.empty()) {
    json::Array un;
    for (const auto& u : f.unresolved) un.push_back(u);
    n.props.push_back("unresolvedImports", json::Value(std::move(un)));
  }
  json::Object origin;
  origin.push_back("path", f.path);
  n.origin = json::Value(std::move(origin));
  n.source = "code";
  n.hash = f.hash;
  n.updated_at = at;
  b.nodes.push_back(std::move(n));
  for (const auto& target : f.resolved)
    b.edges.push_back(sources::plain_edge(file_id, "file:" + target, "imports", "code"));
  std::uint32_t ord = 0;
  for (const auto& p : f.pieces) {
    auto c = sources::node_chunk(file_id, ord++, p.text);
    c.meta.push_back("path", f.path);
    if (f.language) c.meta.push_back("lang", std::string(code_source::language_code(*f.language)));
    if (p.line != 0) {
      c.meta.push_back("line", p.line);
      c.meta.push_back("endLine", p.end_line);
    }
    b.chunks.push_back(std::move(c));
  }
  for (const auto& s : f.symbols) {
    model::Node sn;
    sn.id = "symbol:" + s.id;
    sn.kind = "symbol";
    sn.title = s.symbol.name + " (" + s.symbol.kind + ")";
    sn.props.push_back("name", s.symbol.name);
    sn.props.push_back("kind", s.symbol.kind);
    sn.props.push_back("line", s.symbol.start_line);
    sn.props.push_back("endLine", s.symbol.end_line);
    sn.props.push_back("signature", s.symbol.signature);
    json::Object so;
    so.push_back("path", f.path);
    so.push_back("line", s.symbol.start_line);
    so.push_back("endLine", s.symbol.end_line);
    sn.origin = json::Value(std::move(so));
    sn.source = "code";
    sn.updated_at = at;
    b.nodes.push_back(std::move(sn));
    b.edges.push_back(sources::plain_edge(file_id, "symbol:" + s.id, "contains", "code"));
    b.edges.push_back(sources::plain_edge(file_id, "symbol:" + s.id, "defines", "code"));
  }
}

// One file's share of the batch, made on the thread that read the file:
// its nodes, links and chunks, the hash of its bytes and its part of the
// run's name index (name, symbol node id) and call list (calling symbol's
// node id, name), or why it could not be read.
struct FilePart {
  bool ok = false;
  std::string error;
  std::string hash;
  model::Batch batch;
  std::vector<std::pair<std::string, std::string>> names;
  std::vector<std::pair<std::string, std::string>> calls;
};

FilePart code_file_part(Result<code_source::FileIndex> indexed, std::uint64_t size, const std::string& at) {
  FilePart part;
  if (!indexed) {
    part.error = std::move(indexed.error().message);
    return part;
  }
  part.ok = true;
  code_add_file(part.batch, *indexed, size, at);
  part.hash = std::move(indexed->hash);
  for (const auto& s : indexed->symbols) part.names.emplace_back(s.symbol.name, "symbol:" + s.id);
  for (auto& [caller, name] : indexed->calls) part.calls.emplace_back("symbol:" + caller, std::move(name));
  return part;
}

// Moves a file's records to the end of the batch, in their order.
void code_append(model::Batch& b, model::Batch& part) {
  const auto take = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    from.clear();
  };
  take(b.nodes, part.nodes);
  take(b.edges, part.edges);
  take(b.chunks, part.chunks);
}

// The symbol nodes the store holds, read once per run (the store's shared
// name list, in id order, not a copy of every id) and asked per file.
class StoredSymbols {
 public:
  explicit StoredSymbols(const sources::SourceContext& cx) : cx_(cx) {}
  // The stored symbol ids of a file, in id order.
  std::vector<std::string> of(const std::string& path) {
    load();
    std::vector<std::string> out;
    if (!names_) return out;
    const std::string prefix = "symbol:" + path + "#";
    auto it = std::lower_bound(names_->begin(), names_->end(), prefix,
                               [](const graph_store::NodeName& n, const std::string& p) { return n.id < p; });
    for (; it != names_->end() && it->id.starts_with(prefix); ++it) out.push_back(it->id);
    return out;
  }
  // Every stored symbol node id with the name it bears (its id is
  // "symbol:<path>#<name>", with "#<line>" after the name when the file has
  // the name twice), ids in `gone` left out.
  void names_into(std::map<std::string, std::vector<std::string>>& index, const std::set<std::string>& gone) {
    load();
    if (!names_) return;
    auto it = std::lower_bound(names_->begin(), names_->end(), std::string("symbol:"),
                               [](const graph_store::NodeName& n, const std::string& p) { return n.id < p; });
    for (; it != names_->end() && it->id.starts_with("symbol:"); ++it) {
      if (gone.contains(it->id)) continue;
      std::string_view rest = std::string_view(it->id).substr(7);
      const std::size_t last = rest.rfind('#');
      if (last == std::string_view::npos) continue;
      std::string_view name = rest.substr(last + 1);
      const bool line = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (line) {
        const std::size_t before = last == 0 ? std::string_view::npos : rest.rfind('#', last - 1);
        if (before == std::string_view::npos) continue;
        name = rest.substr(before + 1, last - before - 1);
      }
      if (!name.empty()) index[std::string(name)].push_back(it->id);
    }
  }

 private:
  void load() {
    if (read_) return;
    read_ = true;
    if (cx_.store)
      if (auto got = cx_.store->node_names()) names_ = std::move(*got);
  }
  const sources::SourceContext& cx_;
  bool read_ = false;
  graph_store::NodeNames names_;
};

class CodeSource final : public sources::RegisteredSource {
 public:
  CodeSource() : RegisteredSource("code") {}
  bool applies(const sources::SourceContext& cx) const override { return cx.repo.has_value() && !cx.razud_done; }
  Result<sources::SourceOutput> collect(const sources::SourceContext& cx) const override {
    const fs::path& repo = *cx.repo;
    auto scope = sources::scope_of(cx);
    if (!scope) return std::unexpected(scope.error());
    const bool full = cx.mode == jobs::JobMode::Full;
    // An incremental job none of whose changed paths is a parsed file of
    // the scope or one the cursor holds changes nothing here: its cursor
    // stands as it is, unread and uncopied.
    if (!full && cx.changed_paths)
      if (const auto* plain = sources::plain_cursor_files(cx.cursor)) {
        const bool touches = std::any_of(cx.changed_paths->begin(), cx.changed_paths->end(), [&](const std::string& c) {
          auto entry = walk::classify_file(repo, c);
          return (entry && entry->language && kg_scope::allows(*scope, code_path_text(entry->path))) ||
                 sources::plain_cursor_holds(*plain, c);
        });
        if (!touches) {
          sources::SourceOutput out;
          sources::add_dir_nodes(out.batch, "code", cx.project_id, "file", {});
          out.cursor_kept = true;
          return out;
        }
      }
    const auto previous = code_source::cursor_files(cx.cursor ? &*cx.cursor : nullptr);
    sources::SourceOutput out;
    auto& b = out.batch;
    std::map<std::string, std::string> files;
    std::vector<std::string> tree;
    const std::string at = time::now_rfc3339();
    StoredSymbols stored(cx);
    std::map<std::string, std::vector<std::string>> names;
    std::vector<std::pair<std::string, std::string>> calls;
    // Takes one indexed file of the repository into the batch (its nodes,
    // links and chunks already made, on the thread that read it); its
    // symbols that are gone go.
    auto take_one = [&](const std::string& path, FilePart& part) {
      if (!part.ok) {
        out.warnings.push_back(std::move(part.error));
        return;
      }
      files[path] = std::move(part.hash);
      for (auto& [name, id] : part.names) names[std::move(name)].push_back(std::move(id));
      calls.insert(calls.end(), std::make_move_iterator(part.calls.begin()), std::make_move_iterator(part.calls.end()));
      if (previous.contains(path)) {
        std::set<std::string, std::less<>> kept;
        for (const auto& n : part.batch.nodes)
          if (n.kind == "symbol") kept.insert(n.id);
        for (auto& old : stored.of(path))
          if (!kept.contains(old)) b.delete_nodes.push_back(std::move(old));
      }
      code_append(b, part.batch);
    };
    if (!full && cx.changed_paths) {
      // An incremental job that names its changed paths looks at those
      // only; a path that is no longer a parsed file of the scope goes.
      files = previous;
      for (const auto& changed : *cx.changed_paths) {
        auto entry = walk::classify_file(repo, changed);
        if (entry && entry->language && kg_scope::allows(*scope, code_path_text(entry->path))) {
          const std::string path = code_path_text(entry->path);
          auto part = code_file_part(code_source::index_file(repo, *entry), entry->size, at);
          take_one(path, part);  // an unreadable one keeps what the cursor had
          tree.push_back(path);
          continue;
        }
        files.erase(changed);
      }
    } else {
      // The files are read, hashed, parsed and made into their records on
      // a few threads, each into its own slot; the batch is then put
      // together in the walk's order, so it is
      // the same whatever thread read what. Each file is read once: its
      // bytes serve the binary probe (a binary one is left out, as the walk
      // leaves them out), the hash and the index.
      struct Read {
        walk::FileEntry entry;
        std::string path;
        bool binary = false;
        std::optional<std::string> same_hash;  // an incremental job's unchanged file
        FilePart part;
      };
      std::vector<Read> reads;
      for (auto& entry : walk::walk_scoped(repo, *scope, cx.walks, walk::Probe::Caller)) {
        if (!entry.language) continue;
        std::string path = code_path_text(entry.path);
        reads.push_back(Read{std::move(entry), std::move(path)});
      }
      code_source::for_each_file(reads.size(), code_source::reader_count(), [&](std::size_t i) {
        Read& r = reads[i];
        auto raw = code_source::read_source(repo, r.entry);
        if (!raw) {
          r.part = code_file_part(std::unexpected(raw.error()), r.entry.size, at);
          return;
        }
        if (walk::looks_binary(*raw)) {
          r.binary = true;
          return;
        }
        if (!full) {
          std::string hash = walk::sha256_hex_of(*raw);
          if (auto known = previous.find(r.path); known != previous.end() && known->second == hash) {
            r.same_hash = std::move(hash);
            return;
          }
        }
        r.part = code_file_part(code_source::index_read(repo, r.entry, *raw), r.entry.size, at);
      });
      for (auto& r : reads) {
        if (r.binary) continue;
        tree.push_back(r.path);
        if (r.same_hash) {
          files[r.path] = std::move(*r.same_hash);
          continue;
        }
        take_one(r.path, r.part);
      }
    }
    for (const auto& [path, hash] : previous) {
      if (files.contains(path)) continue;
      b.delete_nodes.push_back("file:" + path);
      for (auto& old : stored.of(path)) b.delete_nodes.push_back(std::move(old));
    }
    if (full) b.complete_for_source = "code";
    sources::add_dir_nodes(b, "code", cx.project_id, "file", tree);
    // Call sites link to the symbols bearing the called name: this run's and,
    // in an incremental run, those the store keeps of files not read again
    // (a full run brings every symbol it keeps).
    if (!calls.empty()) {
      if (!full) stored.names_into(names, std::set<std::string>(b.delete_nodes.begin(), b.delete_nodes.end()));
      for (auto& link : code_source::reference_links(std::move(names), calls)) {
        auto e = sources::plain_edge(std::move(link.from), std::move(link.to), "references", "code");
        e.weight = link.weight;
        b.edges.push_back(std::move(e));
      }
    }
    out.cursor = code_source::cursor_value(files);
    return out;
  }
};

}  // namespace

const sources::Source& code_source() {
  static const CodeSource s;
  return s;
}

}  // namespace rez::kg_jobs
