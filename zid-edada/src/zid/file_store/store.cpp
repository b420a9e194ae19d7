#include "zid/file_store/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <type_traits>
#include <unordered_set>

#include "base/filesys/filesys.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/parallel/parallel.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "zid/lexical/lexical.hpp"
#include "zid/provenance/provenance.hpp"
#include "zid/search/search.hpp"

namespace rez::file_store {

namespace {

constexpr std::string_view kStorePoisoned = "kg file store lock poisoned by an earlier panic";
constexpr auto kStoreFlushEvery = std::chrono::seconds(30);
constexpr std::string_view kStoreIdx = ".idx.json";
// The renames of a write of several files, while they are made.
constexpr std::string_view kStorePlan = "renames.json";

bool store_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Each non-blank line that reads as a record, by id (a later line wins).
template <class T, class F>
void store_read_lines(const fs::path& file, F&& put) {
  auto text = filesys::read_from(file, 0);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (store_blank(line)) continue;
    auto rec = json::read<T>(line);
    if (rec) put(std::move(*rec));
  }
}

// Below this many lines to make, one thread makes them all.
constexpr std::size_t kStoreLinesPerThread = 2048;
// A line cache tracks this many dropped ids one by one; past them its next
// file walks every record.
constexpr std::size_t kStoreDropsKept = 4096;


model::NodeRow store_row(const model::Node& n) {
  model::NodeRow r;
  r.id = n.id;
  r.kind = n.kind;
  r.family = n.family;
  r.title = n.title;
  r.summary = n.summary;
  r.status = n.status;
  r.source = std::string(provenance::strip_scan_prefix(n.source));
  r.origin = n.origin;
  r.updated_at = n.updated_at;
  return r;
}

std::uint64_t store_file_size(const fs::path& p) {
  struct stat st {};
  if (filesys::current().stat(p, st, false) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void store_unindex(SourceIndex& by_source, const std::string& source, std::string_view id) {
  auto it = by_source.find(source);
  if (it == by_source.end()) return;
  if (auto at = it->second.find(id); at != it->second.end()) it->second.erase(at);
  if (it->second.empty()) by_source.erase(it);
}

// Puts the record under its id; whether that changed what the map held
// (a change drops the record's written line). A record given as const is
// copied; another is moved in, keeping only its id. `index(key, record,
// ±1)` takes the stored record out of the indexes before it changes and
// puts the new one in after (key: the map's own key of the record).
// With `near`, the record is looked for there first (then `near` moves
// just past it): a batch given in id order finds each record at once, and
// a hint that misses costs a comparison or two more than a plain search.
template <class Map, class T, class Index>
bool store_upsert(Map& m, LineCache& lines, T& rec, Index&& index, typename Map::iterator* near = nullptr) {
  const std::size_t before = m.size();
  const auto place = [&](auto&&... value) {
    auto it = near ? m.try_emplace(*near, rec.id, std::forward<decltype(value)>(value)...)
                   : m.try_emplace(rec.id, std::forward<decltype(value)>(value)...).first;
    if (near) *near = std::next(it);
    return std::pair(it, m.size() != before);
  };
  if constexpr (std::is_const_v<T>) {
    auto [it, fresh] = place(rec);
    if (!fresh) {
      if (it->second == rec) return false;
      index(it->first, it->second, -1);
      it->second = rec;
    }
    index(it->first, it->second, +1);
  } else {
    auto [it, fresh] = place();
    if (!fresh) {
      if (it->second == rec) return false;
      index(it->first, it->second, -1);
    }
    it->second = std::move(rec);
    rec.id = it->first;
    index(it->first, it->second, +1);
  }
  lines.drop(rec.id);
  return true;
}

template <class Map, class T>
bool store_upsert(Map& m, LineCache& lines, T& rec) {
  return store_upsert(m, lines, rec, [](const std::string&, const auto&, int) {});
}

// Removes the record with that id, its line and its index entries.
template <class Map, class Index>
bool store_erase(Map& m, LineCache& lines, std::string_view id, Index&& index) {
  auto it = m.find(id);
  if (it == m.end()) return false;
  lines.drop(id);
  index(it->first, it->second, -1);
  m.erase(it);
  return true;
}

void store_index(SourceIndex& by_key, const std::string& key, const std::string& id, int delta) {
  if (delta > 0) by_key[key].insert(id);
  else store_unindex(by_key, key, id);
}

// A link's key (the id edges_ holds it under, which stays put while the
// link is stored) under the node at one of its ends.
void store_link(LinkIndex& by_node, const std::string& node, const std::string& key, int delta) {
  if (delta > 0) {
    by_node[node].insert(std::string_view(key));
    return;
  }
  auto it = by_node.find(node);
  if (it == by_node.end()) return;
  it->second.erase(std::string_view(key));
  if (it->second.empty()) by_node.erase(it);
}

void store_count(CountIndex& counts, std::string_view key, int delta) {
  auto it = counts.find(key);
  if (delta > 0) {
    if (it == counts.end()) it = counts.emplace(std::string(key), 0).first;
    ++it->second;
  } else if (it != counts.end() && --it->second == 0) {
    counts.erase(it);
  }
}

// The ids of `stored` (in id order) that no record of `kept` has: one walk
// of both when the records come in id order (a batch made so), else a
// lookup of each stored id among theirs.
template <class Records>
std::vector<std::string> store_not_kept(const std::set<std::string, std::less<>>& stored, const Records& kept) {
  std::vector<std::string> out;
  const auto in_order = std::adjacent_find(kept.begin(), kept.end(),
                                           [](const auto& a, const auto& b) { return b.id < a.id; }) == kept.end();
  if (in_order) {
    auto k = kept.begin();
    for (const auto& id : stored) {
      while (k != kept.end() && k->id < id) ++k;
      if (k == kept.end() || k->id != id) out.push_back(id);
    }
    return out;
  }
  std::unordered_set<std::string_view> keep;
  keep.reserve(kept.size());
  for (const auto& r : kept) keep.insert(r.id);
  for (const auto& id : stored)
    if (!keep.contains(id)) out.push_back(id);
  return out;
}

// meta.json's text: the meta's JSON value written pretty. The cursors,
// most of a meta's bytes, are lent to that value and taken back once the
// text is made, not copied into it: the meta is whole again afterwards,
// whatever is thrown.
std::string store_meta_text(model::IndexMeta& meta) {
  std::map<std::string, json::Value> cursors;
  cursors.swap(meta.cursors);
  json::Value v;
  json::Object* lent = nullptr;  // where the cursors' values are meanwhile, in key order
  const auto give_back = [&] {
    if (lent) {
      auto m = lent->members().begin();
      for (auto& [key, value] : cursors) {
        if (m == lent->members().end()) break;
        value = std::move((m++)->second);
      }
    }
    meta.cursors.swap(cursors);
  };
  try {
    v = json::to_value(meta);
    json::Value* slot = v.get_object() ? v.get_object()->find("cursors") : nullptr;
    if (!slot) {
      give_back();
      return json::write_pretty(json::to_value(meta));
    }
    *slot = json::Value(json::Object{});
    lent = slot->get_object();
    lent->members().reserve(cursors.size());
    // The key is copied before the value is moved: a failed copy leaves
    // the value where it was.
    for (auto& [key, value] : cursors) lent->members().emplace_back(key, std::move(value));
    std::string text = json::write_pretty(v);
    give_back();
    return text;
  } catch (...) {
    give_back();
    throw;
  }
}

// Stages the file's bytes, or gives the failure text.
Status store_stage(std::vector<StagedFile>& staged, const fs::path& target, std::string_view bytes) {
  auto tmp = write_temp(target, bytes);
  if (!tmp) {
    for (const auto& s : staged) (void)filesys::current().remove(s.tmp);
    staged.clear();
    return fail(tmp.error().message);
  }
  staged.push_back({*tmp, target});
  return {};
}

}  // namespace

void LineCache::drop(std::string_view id) {
  if (auto it = lines_.find(id); it != lines_.end()) lines_.erase(it);
  if (walk_) return;
  if (dropped_.size() >= kStoreDropsKept) {
    walk_ = true;
    std::vector<std::string>().swap(dropped_);
    return;
  }
  dropped_.emplace_back(id);
}

void LineCache::clear() {
  lines_.clear();
  std::vector<std::string>().swap(dropped_);
  walk_ = true;
}

template <class Map>
std::vector<std::string_view> LineCache::file_lines(const Map& records) {
  std::vector<const typename Map::value_type*> missing;
  if (walk_) {
    // Both maps are in id order: one walk finds the lines to make and
    // forgets those of records that are gone.
    auto li = lines_.begin();
    const auto forget = [&](auto at) { return lines_.erase(at); };
    for (const auto& entry : records) {
      while (li != lines_.end() && li->first < entry.first) li = forget(li);
      if (li != lines_.end() && li->first == entry.first) ++li;
      else missing.push_back(&entry);
    }
    while (li != lines_.end()) li = forget(li);
  } else {
    // Every line left belongs to a record (a removal drops its line): the
    // lines to make are those of dropped ids the map still holds.
    std::sort(dropped_.begin(), dropped_.end());
    dropped_.erase(std::unique(dropped_.begin(), dropped_.end()), dropped_.end());
    for (const auto& id : dropped_) {
      if (lines_.contains(id)) continue;
      if (auto it = records.find(id); it != records.end()) missing.push_back(&*it);
    }
  }
  std::vector<std::string>().swap(dropped_);
  walk_ = false;
  std::vector<std::string> made(missing.size());
  const auto make = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      json::write_json_to(made[i], missing[i]->second);
      made[i].push_back('\n');
    }
  };
  const std::size_t n = missing.size();
  const std::size_t threads =
      std::clamp<std::size_t>(n / kStoreLinesPerThread, 1, parallel::default_threads());
  const std::size_t per = (n + threads - 1) / threads;
  parallel::for_each_index(
      threads, [&](std::size_t t) { make(std::min(n, t * per), std::min(n, (t + 1) * per)); }, threads);
  // In id order: each goes in just after the one before when nothing kept
  // lies between (a first write).
  auto hint = lines_.begin();
  for (std::size_t i = 0; i < missing.size(); ++i) {
    hint = std::next(lines_.insert_or_assign(hint, missing[i]->first, std::move(made[i])));
  }
  std::vector<std::string_view> out;
  out.reserve(lines_.size());
  for (const auto& [id, line] : lines_) out.emplace_back(line);
  return out;
}

std::optional<std::string> check_model_name(std::string_view model) {
  if (model_is_file_stem(model)) return std::nullopt;
  return "the embedding model name '" + std::string(model) +
         "' cannot name a vectors file: it must not be empty, '.' or '..' nor hold '/', '\\' or a control character";
}

FileStore::FileStore(fs::path folder, std::string project_id)
    : folder_(std::move(folder)), project_id_(std::move(project_id)) {
  reset();
}

Result<std::unique_ptr<FileStore>> FileStore::open(const fs::path& folder, std::string project_id) {
  if (int e = paths::create_service_dirs(folder).value(); e != 0) return fail("create " + folder.string() + ": " + filesys::os_error(e));
  finish_renames(folder / std::string(kStorePlan));
  sweep_temp_files(folder);
  std::unique_ptr<FileStore> s(new FileStore(folder, std::move(project_id)));
  s->load();
  return s;
}

FileStore::~FileStore() {
  std::unique_lock lock(mu_);
  if (!poisoned_) (void)flush_locked();
}

void FileStore::reset() {
  meta_ = model::IndexMeta{};
  meta_.project_id = project_id_;
  meta_written_ = false;
  nodes_.clear();
  edges_.clear();
  node_sources_.clear();
  edge_sources_.clear();
  edges_out_.clear();
  edges_in_.clear();
  kind_counts_.clear();
  source_counts_.clear();
  {
    std::lock_guard names(names_mu_);
    names_.reset();
    names_stale_.clear();
    names_all_ = true;
  }
  chunks_.clear();
  node_chunks_.clear();
  node_lines_.clear();
  edge_lines_.clear();
  chunk_lines_.clear();
  vectors_.clear();
  dirty_.clear();
  held_models_.clear();
  nodes_pending_ = edges_pending_ = chunks_pending_ = false;
  meta_pending_ = false;
  lexical_.reset();
  last_flush_ = now_();
}

void FileStore::load() {
  if (auto text = filesys::read_from(folder_ / "meta.json", 0)) {
    if (auto m = json::read<model::IndexMeta>(*text)) {
      meta_ = std::move(*m);
      meta_written_ = true;
    }
  }
  const auto index_node = [this](const std::string&, const model::Node& n, int d) { this->index_node(n, d); };
  const auto index_edge = [this](const std::string& key, const model::Edge& e, int d) { this->index_edge(key, e, d); };
  // The files are written in id order: each line is placed just past the one before.
  auto node_at = nodes_.begin();
  store_read_lines<model::Node>(folder_ / "nodes.jsonl",
                                [&](model::Node n) { store_upsert(nodes_, node_lines_, n, index_node, &node_at); });
  auto edge_at = edges_.begin();
  store_read_lines<model::Edge>(folder_ / "edges.jsonl",
                                [&](model::Edge e) { store_upsert(edges_, edge_lines_, e, index_edge, &edge_at); });
  store_read_lines<model::Chunk>(folder_ / "chunks.jsonl", [&](model::Chunk c) {
    const std::string id = c.id;
    auto& list = node_chunks_[c.node_id];
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    chunk_lines_.drop(id);
    chunks_.insert_or_assign(id, std::move(c));
  });
  const fs::path dir = folder_ / "vectors";
  auto names = filesys::current().list(dir);
  if (!names) return;
  for (const auto& n : *names) {
    const std::string name = fs::path(n).string();
    if (name.size() < 9 || !name.ends_with(kStoreIdx)) continue;
    const std::string model = name.substr(0, name.size() - kStoreIdx.size());
    if (!model_is_file_stem(model)) continue;
    auto idx = filesys::read_from(dir / name, 0);
    if (!idx) continue;
    auto bin = filesys::read_from(dir / (model + ".bin"), 0);
    std::optional<std::string_view> bin_view;
    if (bin) bin_view = *bin;
    if (auto table = VectorIndex::load(*idx, bin_view)) vectors_.insert_or_assign(model, std::move(*table));
  }
}

void FileStore::drop_vectors_of(const std::string& chunk_id) {
  for (auto& [model, table] : vectors_)
    if (table.drop(chunk_id)) {
      dirty_.insert(model);
      touched_.insert(model);
    }
}

void FileStore::index_node(const model::Node& n, int delta) {
  store_index(node_sources_, n.source, n.id, delta);
  store_count(kind_counts_, n.kind, delta);
  store_count(source_counts_, provenance::strip_scan_prefix(n.source), delta);
  std::lock_guard names(names_mu_);
  if (names_all_) return;
  // Past a quarter of the nodes the whole list is made again anyway.
  if (names_stale_.size() >= std::max<std::size_t>(64, nodes_.size() / 4)) {
    names_all_ = true;
    std::vector<std::string>().swap(names_stale_);
    return;
  }
  names_stale_.push_back(n.id);
}

void FileStore::index_edge(const std::string& key, const model::Edge& e, int delta) {
  store_index(edge_sources_, e.source, e.id, delta);
  store_link(edges_out_, e.from, key, delta);
  store_link(edges_in_, e.to, key, delta);
}

bool FileStore::erase_edges(const std::vector<std::string>& ids) {
  bool any = false;
  for (const auto& id : ids)
    any = store_erase(edges_, edge_lines_, id, [this](const std::string& key, const model::Edge& e, int d) { index_edge(key, e, d); }) || any;
  return any;
}

void FileStore::delete_nodes(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::vector<std::string> links;
  for (const auto& id : ids) {
    store_erase(nodes_, node_lines_, id, [this](const std::string&, const model::Node& n, int d) { index_node(n, d); });
    if (auto it = node_chunks_.find(id); it != node_chunks_.end()) {
      for (const auto& c : it->second) {
        chunks_.erase(c);
        chunk_lines_.drop(c);
        drop_vectors_of(c);
      }
      node_chunks_.erase(it);
    }
    // The node's links both ways, found by their ends, not by a walk over
    // every link.
    for (const auto* by_end : {&edges_out_, &edges_in_})
      if (auto it = by_end->find(id); it != by_end->end()) links.insert(links.end(), it->second.begin(), it->second.end());
  }
  erase_edges(links);
}

Status FileStore::stage_model(const std::string& model, std::vector<StagedFile>& staged) {
  const auto it = vectors_.find(model);
  if (it == vectors_.end()) return {};
  const fs::path dir = folder_ / "vectors";
  if (auto r = store_stage(staged, dir / (model + std::string(kStoreIdx)), it->second.idx_json()); !r) return r;
  return store_stage(staged, dir / (model + ".bin"), it->second.bin_bytes());
}

Answer<model::IndexMeta> FileStore::meta() {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  return meta_;
}

Answer<void> FileStore::put_meta(const model::IndexMeta& m) { return put_meta_from(m); }

Answer<void> FileStore::put_meta_taking(model::IndexMeta& m) { return put_meta_from(m); }

template <class M>
Answer<void> FileStore::put_meta_from(M& m) {
  std::unique_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  // The meta on disk already says this: nothing to write.
  struct stat st {};
  if (!meta_pending_ && meta_written_ && m == meta_ && filesys::current().stat(folder_ / "meta.json", st, false) == 0)
    return {};
  if constexpr (std::is_const_v<M>) meta_ = m;
  else meta_ = std::move(m);
  // Until written it stays pending: a run writes it with its files, after
  // them; a failed write here leaves it for the next write.
  meta_pending_ = true;
  if (in_run_) return {};
  std::vector<StagedFile> staged;
  if (auto r = store_stage(staged, folder_ / "meta.json", store_meta_text(meta_)); !r) return r;
  if (auto r = commit_all(std::move(staged), folder_ / std::string(kStorePlan)); !r) return r;
  meta_pending_ = false;
  meta_written_ = true;
  return {};
}

Answer<graph_store::ApplyReport> FileStore::apply(const model::Batch& b) { return apply_batch(b); }

Answer<graph_store::ApplyReport> FileStore::apply_taking(model::Batch& b) { return apply_batch(b); }

template <class B>
Answer<graph_store::ApplyReport> FileStore::apply_batch(B& b) {
  using ChunkRef = std::conditional_t<std::is_const_v<B>, const model::Chunk, model::Chunk>;
  Writing writing{*this};
  for (const auto& c : b.chunks)
    if (c.id.empty()) return fail(std::string("a chunk without an id reached the store: nothing was written"));
  for (const auto& e : b.edges)
    if (e.id.empty()) return fail(std::string("an edge without an id reached the store: nothing was written"));
  std::unique_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  graph_store::ApplyReport rep;
  touched_.clear();
  // Which line files this batch changed (a record upserted as it already
  // stands changes nothing): the others are left as they are.
  bool nodes_changed = false, edges_changed = false, chunks_changed = false;
  const auto index_node = [this](const std::string&, const model::Node& n, int d) { this->index_node(n, d); };
  const auto index_edge = [this](const std::string& key, const model::Edge& e, int d) { this->index_edge(key, e, d); };
  const auto everything_changed = [&] { nodes_changed = edges_changed = chunks_changed = true; };
  try {
    // Each record is looked for just past the one before: at once when the
    // batch comes in id order (a full run of the mention links, a load).
    auto node_at = nodes_.begin();
    for (auto& n : b.nodes) {
      nodes_changed = store_upsert(nodes_, node_lines_, n, index_node, &node_at) || nodes_changed;
      ++rep.nodes_upserted;
    }
    std::map<std::string, std::vector<ChunkRef*>> groups;
    for (auto& c : b.chunks) groups[c.node_id].push_back(&c);
    for (const auto& [node_id, group] : groups) {
      std::unordered_set<std::string_view> ids;
      for (const auto* c : group) ids.insert(c->id);
      auto& list = node_chunks_[node_id];
      for (const auto& old : list) {
        if (ids.contains(old)) continue;
        chunks_changed = chunks_.erase(old) > 0 || chunks_changed;
        chunk_lines_.drop(old);
        drop_vectors_of(old);
      }
      std::vector<std::string> next;
      for (auto* c : group) {
        if (auto it = chunks_.find(c->id); it != chunks_.end()) {
          if (it->second.hash == c->hash) ++rep.chunks_kept_embedding;
          else drop_vectors_of(c->id);
        }
        chunks_changed = store_upsert(chunks_, chunk_lines_, *c) || chunks_changed;
        ++rep.chunks_upserted;
        if (std::find(next.begin(), next.end(), c->id) == next.end()) next.push_back(c->id);
      }
      list = std::move(next);
    }
    auto edge_at = edges_.begin();
    for (auto& e : b.edges) {
      edges_changed = store_upsert(edges_, edge_lines_, e, index_edge, &edge_at) || edges_changed;
      ++rep.edges_upserted;
    }
    {
      std::vector<std::string> gone;
      std::unordered_set<std::string_view> seen;
      for (const auto& id : b.delete_nodes)
        if (nodes_.contains(id) && seen.insert(id).second) gone.push_back(id);
      delete_nodes(gone);
      rep.nodes_deleted += gone.size();
      if (!gone.empty()) everything_changed();
    }
    if (b.complete_for_source) {
      const std::string& src = *b.complete_for_source;
      // The source's own ids, not a walk over the whole graph.
      std::vector<std::string> gone;
      if (auto it = node_sources_.find(src); it != node_sources_.end()) gone = store_not_kept(it->second, b.nodes);
      delete_nodes(gone);
      rep.nodes_deleted += gone.size();
      if (!gone.empty()) everything_changed();
      std::vector<std::string> unlinked;
      if (auto it = edge_sources_.find(src); it != edge_sources_.end()) unlinked = store_not_kept(it->second, b.edges);
      if (erase_edges(unlinked)) edges_changed = true;
    }
    if (erase_edges(b.delete_edges)) edges_changed = true;
    lexical_.reset();
  } catch (const std::exception& e) {
    poisoned_ = true;
    return fail(std::string(e.what()));
  }

  nodes_pending_ = nodes_pending_ || nodes_changed;
  edges_pending_ = edges_pending_ || edges_changed;
  chunks_pending_ = chunks_pending_ || chunks_changed;
  held_models_.insert(touched_.begin(), touched_.end());
  if (in_run_) return rep;
  const std::vector<std::string> models(held_models_.begin(), held_models_.end());
  if (auto r = write_files_locked(models); !r) return fail(r.error().message);
  return rep;
}

Status FileStore::write_files_locked(const std::vector<std::string>& models) {
  // A line file nothing changed is written only when it is missing: a
  // source with nothing new costs no rewrite of the whole graph. The files
  // are staged and flushed together, then renamed in order.
  // Each line file's text is made on a thread of its own.
  std::vector<TempFile> files;
  files.reserve(3 + 2 * models.size() + 1);
  std::vector<std::function<void()>> texts;
  const auto add_lines = [&](const char* name, bool changed, LineCache& cache, const auto& records) {
    const fs::path target = folder_ / name;
    struct stat st {};
    if (!changed && filesys::current().stat(target, st, false) == 0) return;
    auto& slot = files.emplace_back(TempFile{target, {}}).parts;
    texts.push_back([&slot, &cache, &records] { slot = cache.file_lines(records); });
  };
  add_lines("nodes.jsonl", nodes_pending_, node_lines_, nodes_);
  add_lines("edges.jsonl", edges_pending_, edge_lines_, edges_);
  add_lines("chunks.jsonl", chunks_pending_, chunk_lines_, chunks_);
  parallel::for_each_index(texts.size(), [&](std::size_t i) { texts[i](); }, texts.size());
  const fs::path dir = folder_ / "vectors";
  std::list<std::string> owned;  // the other files' bytes, each in one piece
  const auto add_whole = [&](fs::path target, std::string bytes) {
    files.push_back(TempFile{std::move(target), {std::string_view(owned.emplace_back(std::move(bytes)))}});
  };
  for (const auto& m : models) {
    const auto it = vectors_.find(m);
    if (it == vectors_.end()) continue;
    add_whole(dir / (m + std::string(kStoreIdx)), it->second.idx_json());
    add_whole(dir / (m + ".bin"), it->second.bin_bytes());
  }
  if (meta_pending_) add_whole(folder_ / "meta.json", store_meta_text(meta_));
  // A failed rename may leave some files old: they stay pending, so the
  // next write puts them right.
  if (auto r = write_planned(files, folder_ / std::string(kStorePlan)); !r) return r;
  nodes_pending_ = edges_pending_ = chunks_pending_ = false;
  if (meta_pending_) meta_written_ = true;
  meta_pending_ = false;
  for (const auto& m : models) {
    dirty_.erase(m);
    held_models_.erase(m);
  }
  return {};
}

void FileStore::begin_run() {
  std::unique_lock lock(mu_);
  in_run_ = true;
}

Answer<void> FileStore::commit_run() {
  std::unique_lock lock(mu_);
  if (!in_run_) return {};
  in_run_ = false;
  if (poisoned_) return fail(std::string(kStorePoisoned));
  // The vectors held back meanwhile go too, after the chunks they belong to.
  std::set<std::string, std::less<>> models = held_models_;
  models.insert(dirty_.begin(), dirty_.end());
  return write_files_locked(std::vector<std::string>(models.begin(), models.end()));
}

void FileStore::abandon_run() {
  std::unique_lock lock(mu_);
  // What the run applied stays in memory and pending: the next write puts
  // it on disk, the held vector files with it.
  in_run_ = false;
}

Answer<std::optional<model::Node>> FileStore::node(std::string_view id) {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::optional<model::Node>{};
  return std::optional<model::Node>(it->second);
}

Answer<bool> FileStore::has_node(std::string_view id) {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  return nodes_.contains(id);
}

Answer<std::vector<model::Node>> FileStore::nodes(const std::vector<std::string>& ids) {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  std::vector<model::Node> out;
  for (const auto& id : ids)
    if (auto it = nodes_.find(id); it != nodes_.end()) out.push_back(it->second);
  return out;
}

Answer<std::vector<std::string>> FileStore::node_ids() {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  std::vector<std::string> out;
  out.reserve(nodes_.size());
  for (const auto& [id, n] : nodes_) out.push_back(id);
  return out;
}

Answer<std::vector<model::NodeRow>> FileStore::nodes_of_source(std::string_view source) {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  std::vector<model::NodeRow> out;
  auto ids = node_sources_.find(source);
  if (ids == node_sources_.end()) return out;
  out.reserve(ids->second.size());
  for (const auto& id : ids->second)
    if (auto it = nodes_.find(id); it != nodes_.end()) out.push_back(store_row(it->second));
  return out;
}

Answer<std::vector<model::Chunk>> FileStore::chunks_of(std::string_view node_id) {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  std::vector<model::Chunk> out;
  if (auto it = node_chunks_.find(node_id); it != node_chunks_.end())
    for (const auto& c : it->second)
      if (auto ci = chunks_.find(c); ci != chunks_.end()) out.push_back(ci->second);
  std::stable_sort(out.begin(), out.end(), [](const model::Chunk& a, const model::Chunk& b) { return a.ord < b.ord; });
  return out;
}

Answer<std::vector<model::Chunk>> FileStore::chunks(const std::vector<std::string>& ids) {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  std::vector<model::Chunk> out;
  for (const auto& id : ids)
    if (auto it = chunks_.find(id); it != chunks_.end()) out.push_back(it->second);
  return out;
}

Answer<std::vector<graph_store::ChunkLite>> FileStore::all_chunks_lite() {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  std::vector<graph_store::ChunkLite> out;
  out.reserve(chunks_.size());
  for (const auto& [id, c] : chunks_) out.push_back({c.id, c.node_id, c.text});
  return out;
}

Answer<void> FileStore::read_chunk_texts(const std::function<void(const std::vector<graph_store::ChunkText>&)>& read) {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  std::vector<graph_store::ChunkText> texts;
  texts.reserve(chunks_.size());
  for (const auto& [id, c] : chunks_) texts.push_back({c.node_id, c.text});
  read(texts);
  return {};
}

Answer<graph_store::Snapshot> FileStore::snapshot() {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  graph_store::Snapshot s;
  for (const auto& [id, n] : nodes_) s.nodes.push_back(store_row(n));
  for (const auto& [id, e] : edges_) s.edges.push_back(e);
  return s;
}

Answer<graph_store::NodeNames> FileStore::node_names() {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  std::lock_guard names(names_mu_);
  const auto name_of = [](const model::Node& n) { return graph_store::NodeName{n.id, n.kind, n.title}; };
  if (!names_ || names_all_) {
    auto made = std::make_shared<std::vector<graph_store::NodeName>>();
    made->reserve(nodes_.size());
    for (const auto& [id, n] : nodes_) made->push_back(name_of(n));
    names_ = std::move(made);
  } else if (!names_stale_.empty()) {
    // A list handed out is never changed: while one is held the changes go
    // into a new one, the unchanged names moved or copied over in order.
    std::sort(names_stale_.begin(), names_stale_.end());
    names_stale_.erase(std::unique(names_stale_.begin(), names_stale_.end()), names_stale_.end());
    // Nodes that changed but for their names (their props, say) leave the
    // list as it is: the same list is handed out again.
    const auto same_name = [&](const std::string& id) {
      auto at = std::lower_bound(names_->begin(), names_->end(), id,
                                 [](const graph_store::NodeName& n, const std::string& x) { return n.id < x; });
      auto it = nodes_.find(id);
      return at != names_->end() && at->id == id && it != nodes_.end() && name_of(it->second) == *at;
    };
    if (std::all_of(names_stale_.begin(), names_stale_.end(), same_name)) {
      std::vector<std::string>().swap(names_stale_);
      return graph_store::NodeNames(names_);
    }
    const bool held = names_.use_count() > 1;
    std::vector<graph_store::NodeName> next;
    next.reserve(nodes_.size());
    auto stale = names_stale_.cbegin();
    const auto put_stale_before = [&](const std::string* id) {
      for (; stale != names_stale_.cend() && (!id || *stale < *id); ++stale)
        if (auto it = nodes_.find(*stale); it != nodes_.end()) next.push_back(name_of(it->second));
    };
    for (auto& name : *names_) {
      put_stale_before(&name.id);
      if (stale != names_stale_.cend() && *stale == name.id) continue;  // made again, or gone
      if (held) next.push_back(name);
      else next.push_back(std::move(name));
    }
    put_stale_before(nullptr);
    names_ = std::make_shared<std::vector<graph_store::NodeName>>(std::move(next));
  }
  std::vector<std::string>().swap(names_stale_);
  names_all_ = false;
  return graph_store::NodeNames(names_);
}

Answer<std::vector<model::Edge>> FileStore::edges_from(const std::vector<std::string>& ids) {
  return links_from(ids, std::nullopt);
}

Answer<std::vector<model::Edge>> FileStore::rel_edges_from(const std::vector<std::string>& ids, std::string_view rel) {
  return links_from(ids, rel);
}

Answer<std::vector<model::Edge>> FileStore::links_from(const std::vector<std::string>& ids,
                                                       std::optional<std::string_view> rel) {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  // The links of each node, found by the node they leave, of the relation
  // when one is asked for; then in id order, and only those copied.
  std::vector<std::string_view> from(ids.begin(), ids.end());
  std::sort(from.begin(), from.end());
  from.erase(std::unique(from.begin(), from.end()), from.end());
  std::vector<const model::Edge*> found;
  for (const auto id : from)
    if (auto out = edges_out_.find(id); out != edges_out_.end())
      for (const auto& eid : out->second)
        if (auto it = edges_.find(eid); it != edges_.end() && (!rel || it->second.rel == *rel))
          found.push_back(&it->second);
  std::sort(found.begin(), found.end(), [](const model::Edge* a, const model::Edge* b) { return a->id < b->id; });
  std::vector<model::Edge> result;
  result.reserve(found.size());
  for (const auto* e : found) result.push_back(*e);
  return result;
}

Answer<void> FileStore::flush_locked() {
  const std::vector<std::string> models(dirty_.begin(), dirty_.end());
  for (const auto& m : models) {
    // A run's models go with its line files, at its end.
    if (in_run_ && held_models_.contains(m)) continue;
    std::vector<StagedFile> staged;
    if (auto r = stage_model(m, staged); !r) return r;
    if (auto r = commit_all(std::move(staged), folder_ / std::string(kStorePlan)); !r) return r;
    dirty_.erase(m);
  }
  last_flush_ = now_();
  return {};
}

Answer<void> FileStore::flush() {
  std::unique_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  return flush_locked();
}

Answer<std::vector<model::Chunk>> FileStore::chunks_missing_embedding(std::string_view model, std::size_t limit) {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  std::vector<model::Chunk> out;
  const auto table = vectors_.find(model);
  for (const auto& [id, c] : chunks_) {
    if (out.size() >= limit) break;
    const VectorEntry* e = table == vectors_.end() ? nullptr : table->second.find(id);
    if (!e || e->hash != c.hash) out.push_back(c);
  }
  return out;
}

Answer<void> FileStore::put_embeddings(std::string_view model, const std::vector<graph_store::Embedding>& items) {
  if (auto bad = check_model_name(model)) return fail(*bad);
  std::unique_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  std::vector<const graph_store::Embedding*> keep;
  for (const auto& it : items) {
    auto c = chunks_.find(it.chunk_id);
    if (c != chunks_.end() && c->second.hash == it.hash) keep.push_back(&it);
  }
  if (keep.empty()) return {};
  auto [table, fresh] = vectors_.try_emplace(std::string(model));
  std::vector<std::vector<float>> vecs;
  vecs.reserve(keep.size());
  for (const auto* it : keep) vecs.push_back(it->vec);
  if (auto r = check_width(model, table->second, vecs); !r) {
    if (fresh) vectors_.erase(table);
    return r;
  }
  for (const auto* it : keep) table->second.put({it->chunk_id, it->hash, it->vec});
  dirty_.insert(std::string(model));
  // Within a run the vectors wait for its chunks to be written first.
  if (!in_run_ && now_() - last_flush_ >= kStoreFlushEvery) return flush_locked();
  return {};
}

Answer<graph_store::Hits> FileStore::lexical(std::string_view query, std::size_t limit) {
  std::shared_ptr<const lexical::Bm25Index> index;
  {
    std::unique_lock lock(mu_);
    if (poisoned_) return fail(std::string(kStorePoisoned));
    if (!lexical_) {
      std::vector<std::pair<std::string, std::string>> docs;
      docs.reserve(chunks_.size());
      for (const auto& [id, c] : chunks_) docs.emplace_back(id, c.text);
      lexical_ = std::make_shared<const lexical::Bm25Index>(lexical::Bm25Index::build(docs));
    }
    index = lexical_;
  }
  return index->search(query, limit);
}

Answer<graph_store::Hits> FileStore::vector(std::string_view model, const std::vector<float>& query, std::size_t limit) {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  auto it = vectors_.find(model);
  if (it == vectors_.end()) return graph_store::Hits{};
  return top_k(query, it->second, limit);
}

Answer<graph_store::Hits> FileStore::name_match(const std::vector<std::string>& tokens, std::size_t limit) {
  if (tokens.empty() || limit == 0) return graph_store::Hits{};
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  graph_store::Hits out;
  std::vector<std::string> names;
  for (const auto& [id, n] : nodes_) {
    // A node's names: its title, its name and the file name of its path,
    // lower-cased, for the score compares them with the lower-cased term;
    // an empty one names nothing (every term would begin with it).
    names.clear();
    const auto add = [&](std::string_view name) {
      if (!name.empty()) names.push_back(text::to_lower(name));
    };
    add(n.title);
    if (const json::Value* name = n.props.find("name"); name && name->get_string()) add(*name->get_string());
    if (const json::Value* path = n.props.find("path"); path && path->get_string()) {
      const std::string& p = *path->get_string();
      const auto slash = p.rfind('/');
      add(slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1));
    }
    if (names.empty()) continue;
    // A term finds a node when the term is one of its names, begins with
    // one, or holds one of four characters or more.
    float s = 0;
    for (const auto& term : tokens) s = std::max(s, search::name_match_score(term, names));
    if (s > 0) out.emplace_back(id, s);
  }
  // Ids are already in ascending order: a stable sort by score keeps ties by id.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

Answer<graph_store::Stats> FileStore::stats() {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  graph_store::Stats s;
  s.nodes = nodes_.size();
  s.edges = edges_.size();
  s.chunks = chunks_.size();
  if (meta_.model)
    if (auto it = vectors_.find(*meta_.model); it != vectors_.end()) s.embedded = it->second.size();
  // Counted as the nodes come and go, not walked here.
  s.per_kind.insert(kind_counts_.begin(), kind_counts_.end());
  s.per_source.insert(source_counts_.begin(), source_counts_.end());
  s.built_at = meta_.built_at;
  s.model = meta_.model;
  s.dims = meta_.dims;
  s.backend = "files";
  s.vectors = s.embedded > 0 ? "brute" : "none";
  s.bytes = folder_size(folder_);
  return s;
}

Answer<graph_store::Counts> FileStore::counts() {
  std::shared_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  return graph_store::Counts{nodes_.size(), edges_.size(), chunks_.size()};
}

Answer<graph_store::Presence> FileStore::presence(std::string_view model) {
  auto s = stats();
  if (!s) return fail(s.error().message);
  graph_store::Presence p;
  p.chunks = s->chunks > 0;
  p.vectors = s->embedded > 0 && s->model && *s->model == model;
  return p;
}

Answer<void> FileStore::clear() {
  Writing writing{*this};
  std::unique_lock lock(mu_);
  if (poisoned_) return fail(std::string(kStorePoisoned));
  // Only the store's own files go: the folder's other files (shares) stay.
  for (const char* f : {"meta.json", "nodes.jsonl", "edges.jsonl", "chunks.jsonl"}) (void)filesys::current().remove(folder_ / f);
  std::error_code ec;
  fs::remove_all(folder_ / "vectors", ec);
  sweep_temp_files(folder_);
  reset();
  return {};
}

std::uint64_t FileStore::footprint() {
  const std::uint64_t lines = store_file_size(folder_ / "nodes.jsonl") + store_file_size(folder_ / "edges.jsonl") +
                              store_file_size(folder_ / "chunks.jsonl");
  return lines * 3 + folder_size(folder_ / "vectors") * 9 / 8;
}

}  // namespace rez::file_store
