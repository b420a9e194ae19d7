/*
 * Stores an ordered list of records as one file per record, with each position expressed as a rank
 * string in the file's front matter. A list write takes the folder lock, compares the list with
 * the stored records, works out ranks, renders the changed records and applies all file changes as
 * one batch. The item cache and the record index are updated after the files, so an index failure
 * is logged and does not undo a write. Which index groups match the files is remembered per open
 * store; a group that missed a change is rebuilt by a later write or by revalidation. Restamping a
 * single hand-edited record follows the same order: lock, file, cache, index.
 */
#include "v2/order/order.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "base/parallel/parallel.hpp"
#include "base/time/time.hpp"
#include "control/actor/actor.hpp"
#include "service/logs/logs.hpp"
#include "store/atomic/atomic.hpp"
#include "store/handle/handle.hpp"
#include "store/text/names.hpp"
#include "store/text/rank.hpp"
#include "store/text/record.hpp"
#include "v2/collections/collections.hpp"
#include "v2/items/items.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::order {

// Positions in the longest increasing run keep their rank, and each gap between them is filled
// with fresh keys. For a1, a0, a2 the run is a0, a2, so only the first position changes and gets a
// key below a0.
Result<std::vector<std::string>, std::string> assign_ranks(const std::vector<std::optional<std::string>>& current) {
  const std::size_t n = current.size();
  // Longest strictly increasing run by the patience method.
  std::vector<std::size_t> tails;
  // pred[i] is the position before i in the best run ending at i. tails[k] is the position with
  // the smallest rank that ends a run of length k + 1, and it only ever holds positions that have
  // a rank, which is why the search may dereference them.
  std::vector<std::optional<std::size_t>> pred(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!current[i]) continue;
    const std::string& r = *current[i];
    // The strict comparison keeps equal ranks out of the same run. For a0, a0 the second finds k =
    // 0 and replaces the first in tails, so one is kept and the other gets a new rank.
    auto at = std::partition_point(tails.begin(), tails.end(), [&](std::size_t t) { return *current[t] < r; });
    const std::size_t k = static_cast<std::size_t>(at - tails.begin());
    if (k > 0) pred[i] = tails[k - 1];
    if (k == tails.size())
      tails.push_back(i);
    else
      tails[k] = i;
  }
  std::vector<bool> kept(n, false);
  // Walks back from the end of the longest run. With no ranks at all tails is empty, nothing is
  // kept and every position is ranked afresh.
  if (!tails.empty())
    for (std::optional<std::size_t> at = tails.back(); at; at = pred[*at]) kept[*at] = true;

  std::vector<std::string> out(n);
  std::size_t i = 0;
  while (i < n) {
    if (kept[i]) {
      out[i] = *current[i];
      ++i;
      continue;
    }
    // [i, j) is a whole stretch of positions without a kept rank, so its neighbours, where they
    // exist, are both kept ones.
    std::size_t j = i;
    while (j < n && !kept[j]) ++j;
    std::optional<std::string_view> lower, upper;
    // A missing bound leaves that side open. For a0, a1, none, none the stretch is [2, 4): lower
    // is a1, there is no upper, and two keys are asked for. The view into out stays valid because
    // out got its full size up front.
    if (i > 0) lower = out[i - 1];
    if (j < n) upper = *current[j];
    auto fresh = store::rank::n_keys_between(lower, upper, j - i);
    // An old rank the rank rules refuse can surface here as the bound of a stretch, and then the
    // whole call fails.
    if (!fresh) return std::unexpected(fresh.error().message);
    for (std::size_t k = i; k < j; ++k) out[k] = std::move((*fresh)[k - i]);
    i = j;
  }
  return out;
}

}  // namespace rez::order

namespace rez::order {

namespace {

namespace idx = store::index;
namespace fs = std::filesystem;
using records::CollectionRecord;
using store::FileStamp;

// The project document, read once per write and only when asked for.
class ProjectDoc {
 public:
  explicit ProjectDoc(store::StoreHandle& h) : h_(h) {}
  const project::Project* get() {
    if (!read_) {
      // Set before the read, so a project that could not be read is not tried again by this
      // object.
      read_ = true;
      if (auto p = project_reads::get(h_.registry->root, h_.project_id)) doc_ = std::move(*p);
    }
    return doc_ ? &*doc_ : nullptr;
  }

 private:
  store::StoreHandle& h_;
  bool read_ = false;
  std::optional<project::Project> doc_;
};

// The body fields the project's declaration of the collection lists; none
// when the project or the declaration cannot be found.
std::optional<std::vector<std::string>> declared_body_fields(ProjectDoc& doc, std::string_view collection) {
  const project::Project* p = doc.get();
  if (!p) return std::nullopt;
  for (const auto& c : p->collections)
    if (c.id == collection) return c.body_fields;
  return std::nullopt;
}

// The record index groups this process brought up to date, per open store.
struct IndexedGroups {
  // Guards current, which holds full group names such as "records/notes". It is separate from
  // readers_m, which guards only the lookup of this object in the handle.
  std::mutex m;
  std::set<std::string> current;
};

// Finds or creates the set kept in the handle's readers. The first call in the process also
// registers the close hook and the revalidation step, once for all stores. Callers hold a shared
// pointer, so the set outlives its removal from the handle on close.
std::shared_ptr<IndexedGroups> indexed_groups(store::StoreHandle& h) {
  static const bool hooked = [] {
    store::store_handle::add_close_hook([](store::StoreHandle& hh) {
      std::lock_guard lk(hh.readers_m);
      hh.readers.erase("records-index");
    });
    // Revalidation also brings back every group a failed write left behind.
    store::store_handle::add_revalidate_step("records-index", [](store::StoreHandle& hh) {
      // Names are gathered before any group is rebuilt, so the directory walk is over by then.
      // symlink_status does not follow links, so a symbolic link to a folder is passed over.
      std::vector<std::string> names;
      {
        std::error_code ec;
        for (fs::directory_iterator it(hh.folder / "records", ec), end; !ec && it != end; it.increment(ec))
          if (store::is_valid_id(it->path().filename().string()) && fs::is_directory(it->symlink_status(ec)))
            names.push_back(it->path().filename().string());
      }
      // A failed rebuild is ignored here: the group stays marked as not current, and the next
      // revalidation or changing write tries again.
      for (const auto& n : names)
        if (!records_indexed(hh, n)) (void)reindex_records(hh, n);
    });
    return true;
  }();
  (void)hooked;
  std::lock_guard lk(h.readers_m);
  auto& slot = h.readers["records-index"];
  // A slot just made by operator[] holds nothing, so the cast gives null and a new, empty set is
  // stored.
  if (auto* p = std::any_cast<std::shared_ptr<IndexedGroups>>(&slot)) return *p;
  auto g = std::make_shared<IndexedGroups>();
  slot = g;
  return g;
}

void set_current(store::StoreHandle& h, const std::string& group, bool current) {
  auto g = indexed_groups(h);
  std::lock_guard lk(g->m);
  if (current)
    g->current.insert(group);
  else
    g->current.erase(group);
}

// The one spelling of a group's name, used both as the index group and as the key in the set of
// current groups.
std::string group_of(std::string_view collection) { return "records/" + std::string(collection); }

// A value that is not a string counts as absent, so a numeric status leaves that column unset.
idx::OptText text_in(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// The index row of a record file's header.
idx::IndexRow row_of(std::string_view id, const json::Object& header) {
  // Used both for files read during a refresh and for headers just written, so a row comes out the
  // same way on either path. The status comes from the nested "fields" object, the other columns
  // from the top level, and the body text is not part of the row.
  idx::IndexRow row;
  row.id = std::string(id);
  row.kind = text_in(header, "kind");
  if (const json::Value* f = header.find("fields"); f && f->is_object()) row.status = text_in(*f->get_object(), "status");
  row.title = text_in(header, "title");
  row.rank = text_in(header, "rank");
  row.hlc = text_in(header, "hlc");
  row.updated_at = text_in(header, "updatedAt");
  row.row = store::yaml::compact_json(json::Value(header));
  return row;
}

idx::RowBuilder record_rows() {
  return [](std::string_view id, std::string_view text) -> Result<idx::IndexRow, store::yaml::ParseError> {
    auto rec = store::record::parse(text);
    if (!rec) return std::unexpected(rec.error());
    return row_of(id, rec->fields);
  };
}

// Turns an index error into a warning and marks the group stale. Until it is rebuilt,
// restamp_record leaves the index alone, and the next replace_records that has something to write
// refreshes the group first.
void index_failed(store::StoreHandle& h, std::string_view collection, std::string_view failure) {
  logs::warn("store", h.project_id + ": the index of the " + std::string(collection) +
                          " records could not take a write (" + std::string(failure) +
                          "); it is rebuilt from the files on the next write");
  set_current(h, group_of(collection), false);
}

// The header and body a given record is stored as.
struct Stored {
  json::Object fields;  // without the body fields moved to the body
  std::string body;     // without trailing line feeds
};

Stored split_body(const GivenRecord& g, const std::vector<std::string>& body_fields) {
  Stored out;
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& [k, v] : g.fields) {
    // Only string values move to the body; a listed field holding a number stays in the header.
    const bool moved = v.is_string() && std::find(body_fields.begin(), body_fields.end(), k) != body_fields.end();
    if (moved)
      texts.emplace_back(k, v.as_string());
    else
      out.fields.push_back(k, v);
  }
  // The number of listed body fields decides the layout, not the number of texts found. One listed
  // field gives its plain text; with two listed and one present, the body is still written in
  // named sections.
  if (body_fields.size() == 1) {
    if (!texts.empty()) out.body = texts.front().second;
  } else if (!texts.empty()) {
    // In the order the record lists its body fields.
    std::vector<std::pair<std::string, std::string>> ordered;
    for (const auto& name : body_fields)
      for (auto& t : texts)
        if (t.first == name) ordered.push_back(t);
    out.body = store::record::join_sections(ordered);
  }
  while (!out.body.empty() && out.body.back() == '\n') out.body.pop_back();
  // Trailing line feeds are gone by now, so the body can be compared directly with the stored one
  // when looking for changes.
  return out;
}

// A record's front matter in the order the store writes it.
json::Object header_of(const CollectionRecord& r) {
  // Empty texts, a null origin, an empty body field list and an unset rank or hlc leave their key
  // out, while id, title and fields are written in every case.
  json::Object h;
  h.push_back("id", r.id);
  if (!r.kind.empty()) h.push_back("kind", r.kind);
  h.push_back("title", r.title);
  h.push_back("fields", r.fields);
  if (!r.origin.is_null()) h.push_back("origin", r.origin);
  if (!r.body_fields.empty()) {
    json::Array a;
    for (const auto& b : r.body_fields) a.emplace_back(b);
    h.push_back("bodyFields", std::move(a));
  }
  if (r.rank) h.push_back("rank", *r.rank);
  for (const auto& [k, v] : r.extra) h.push_back(k, v);
  if (!r.created_at.empty()) h.push_back("createdAt", r.created_at);
  if (!r.updated_at.empty()) h.push_back("updatedAt", r.updated_at);
  if (r.hlc) h.push_back("hlc", *r.hlc);
  return h;
}

// Goes through a CollectionRecord so that header_of alone decides which keys appear. The fields
// come separately from g because the body texts have already been taken out of them. The kind is
// set to the collection's name.
json::Object build_header(std::string_view collection, const GivenRecord& g, const std::vector<std::string>& body_fields,
                          json::Object fields, const std::string& rank, const std::string& created_at,
                          const json::Object& extra, const std::string& hlc) {
  CollectionRecord r;
  r.id = g.id;
  r.kind = std::string(collection);
  r.title = g.title;
  r.fields = std::move(fields);
  r.origin = g.origin;
  r.body_fields = body_fields;
  r.rank = rank;
  r.extra = extra;
  r.created_at = created_at;
  r.updated_at = g.updated_at;
  r.hlc = hlc;
  return header_of(r);
}

std::span<const std::string_view> key_order_of(std::string_view collection) {
  // The file name only completes the path. It is the same for .md and .mdx records, so both get
  // one key order.
  return store::record::key_order_for_path("records/" + std::string(collection) + "/x.md");
}

fs::path file_of(const fs::path& folder, std::string_view id, std::string_view ext) {
  return folder / (std::string(id) + "." + std::string(ext));
}

bool present(const fs::path& p) {
  // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
  // present. A failed lstat counts as absent.
  struct stat sb;
  return ::lstat(p.c_str(), &sb) == 0;
}

// One record to be written. The header is kept after rendering because the index row is built from
// it.
struct Write {
  std::string id;
  std::string ext;
  std::string text;
  json::Object header;
};

// The threads a batch of n records' texts is worked on: one for a few.
std::size_t threads_for(std::size_t n) { return n < 64 ? 1 : parallel::default_threads(); }

}  // namespace

bool records_indexed(store::StoreHandle& h, std::string_view collection) {
  auto g = indexed_groups(h);
  std::lock_guard lk(g->m);
  return g->current.contains(group_of(collection));
}

// Takes no folder lock itself; replace_records calls it with the lock held. On failure the current
// mark is left as it was, so a caller that needs the group marked stale does that through
// index_failed.
Result<void, std::string> reindex_records(store::StoreHandle& h, std::string_view collection) {
  auto folder = collections::open_checked(h, collection);
  if (!folder) return std::unexpected(folder.error());
  auto index = store::store_handle::shared_index(h);
  if (!index) return std::unexpected(index.error());
  const std::string group = group_of(collection);
  auto report = idx::refresh(**index, group, *folder, "md", std::nullopt, record_rows(), idx::refresh_threads(), false);
  if (!report) return std::unexpected(store::store_db::error_display(report.error()));
  // One busy or unreadable file is enough to refuse the mark: a group counted as current would
  // otherwise lack that record until something else rewrote it.
  if (!report->busy_new.empty() || !report->failed.empty())
    return std::unexpected("the " + std::string(collection) + " records could not all be read into the index");
  set_current(h, group, true);
  return {};
}

Result<void, std::string> replace_records(store::StoreHandle& h, std::string_view collection,
                                          const std::vector<GivenRecord>& given) {
  // Held until the function returns, so the listing, the batch and the cache and index updates
  // belong together. Everything that can fail the call comes before or at the batch; after it,
  // problems are only logged.
  auto lock = store::store_handle::lock_folder(h);
  if (!lock) return std::unexpected(lock.error());
  auto folder = collections::open_checked(h, collection);
  if (!folder) return std::unexpected(folder.error());
  // A listing under the lock: the cache, brought up to the files' stamps.
  auto sorted = collections::read_sorted(h, collection);
  if (!sorted) return std::unexpected(sorted.error());
  std::map<std::string, collections::RecordPtr> stored;
  for (auto& [id, r] : *sorted) stored.emplace(id, r);
  // Ids are checked before file paths are built from them, so "../a" is refused here and cannot
  // name a file outside the folder.
  for (const auto& g : given)
    if (!store::is_valid_id(g.id)) return std::unexpected(store::not_a_record_id(g.id));

  // The stored ranks in the order of the new list, with none for a new record. If a, x, b are
  // stored with a0, a1, a2 and the list is a, b, x, this is a0, a2, a1: b alone gets a new rank,
  // between a0 and a1.
  std::vector<std::optional<std::string>> current;
  current.reserve(given.size());
  for (const auto& g : given) {
    auto it = stored.find(g.id);
    current.push_back(it == stored.end() ? std::nullopt : it->second->rank);
  }
  auto ranks = assign_ranks(current);
  if (!ranks) return std::unexpected(ranks.error());

  ProjectDoc doc(h);
  std::optional<std::vector<std::string>> defaults;
  // The project's declaration is looked up only when some record lists no body fields of its own.
  if (std::any_of(given.begin(), given.end(), [](const GivenRecord& g) { return g.body_fields.empty(); }))
    defaults = declared_body_fields(doc, collection);

  auto& cache = collections::cache();
  std::vector<store::atomic::FileOp> ops;
  std::vector<Write> writes;
  std::set<std::string> listed;
  std::optional<std::string> new_ext;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const GivenRecord& g = given[i];
    // Noted before the unchanged check can skip the record; otherwise an unchanged record would be
    // taken for one left out and its file removed.
    listed.insert(g.id);
    const std::string& rank = (*ranks)[i];
    const std::vector<std::string>& body_fields = g.body_fields.empty() && defaults ? *defaults : g.body_fields;
    Stored s = split_body(g, body_fields);
    auto it = stored.find(g.id);
    const CollectionRecord* old = it == stored.end() ? nullptr : it->second.get();
    // A record given without its creation time keeps the one it was stored with.
    std::string created_at = g.created_at;
    if (created_at.empty() && old) created_at = old->created_at;
    // The hlc is not compared, since a new one is drawn only for records that are written; this is
    // what lets the same list be given twice without touching a file. A stored record without a
    // rank is written in any case, to receive one.
    if (old && old->rank && *old->rank == rank && old->title == g.title && old->fields == s.fields &&
        old->origin == g.origin && old->created_at == created_at && old->updated_at == g.updated_at &&
        old->body_fields == body_fields && old->body == s.body)
      continue;
    // Filled in only after the comparison. A stored record that has no creation time, given again
    // without one, therefore still counts as unchanged.
    if (created_at.empty()) created_at = time::now_rfc3339();
    std::string ext;
    if (old) {
      // A stored record keeps its extension. Writing it under the other one would leave two files
      // for the same id.
      ext = items::cached_extension(cache, *folder, g.id).value_or("md");
    } else {
      // Asked for at the first new record and reused for the rest of the list.
      if (!new_ext) new_ext = std::string(project_reads::new_document_ext(h.registry->root, h.project_id));
      ext = *new_ext;
    }
    // Front matter keys the caller cannot pass, such as a hand-added "color", are carried over
    // from the stored record. Stamps are drawn here, one per written record in list order, before
    // any work is spread over threads.
    json::Object header = build_header(collection, g, body_fields, std::move(s.fields), rank, created_at,
                                       old ? old->extra : json::Object{}, store::store_handle::next_stamp(h));
    writes.push_back(Write{g.id, std::move(ext), std::move(s.body), std::move(header)});
  }
  // Each record's text from its header and body (held in `text` until
  // then): many are rendered on the batch's threads, in their places.
  const auto key_order = key_order_of(collection);
  // Each index reads and replaces only its own element, and writes does not change size meanwhile,
  // so no lock is needed.
  parallel::for_each_index(
      writes.size(), [&](std::size_t i) { writes[i].text = store::record::render(writes[i].header, writes[i].text, key_order); },
      threads_for(writes.size()));
  // Writes go into the batch before the removals and in the order of writes, because the stamps
  // that come back are matched to writes by position.
  for (const Write& w : writes) ops.push_back(store::atomic::FileOp::write(file_of(*folder, w.id, w.ext), w.text));
  std::vector<std::string> removed;
  for (const auto& [id, r] : stored) {
    if (listed.contains(id)) continue;
    removed.push_back(id);
    const fs::path md = file_of(*folder, id, "md"), mdx = file_of(*folder, id, "mdx");
    const bool has_md = present(md), has_mdx = present(mdx);
    // Both files go when both exist. When neither does, the .md removal is still queued, which
    // keeps the batch from being empty, so the cache and the index get to drop the record too.
    if (has_md || !has_mdx) ops.push_back(store::atomic::FileOp::remove(md));
    if (has_mdx) ops.push_back(store::atomic::FileOp::remove(mdx));
  }
  // An unchanged list ends here, before the index is looked at, so such a call does not rebuild a
  // stale group either.
  if (ops.empty()) return {};
  // An index group not known to match the files (the first write here, or
  // one it missed) is brought up to them while they are still as they
  // were: the write's own rows then go in as for any other write, and the
  // files it is about to write are not read back.
  bool indexed = records_indexed(h, collection);
  // A failed rebuild does not stop the write. indexed then stays false and the rows further down
  // are not applied, as they would join a group that is not known to be complete.
  if (!indexed) {
    if (auto ok = reindex_records(h, collection); !ok) index_failed(h, collection, ok.error());
    else indexed = true;
  }
  auto stamps = store::atomic::apply_batch_collect(ops);
  if (!stamps) return std::unexpected("write the " + std::string(collection) + " records: " + stamps.error().text());

  // The records as their files now read, and the texts' hashes, worked out
  // on the batch's threads; the cache and the index take them in order.
  std::vector<std::optional<CollectionRecord>> parsed(writes.size());
  std::vector<std::string> hashes(writes.size());
  parallel::for_each_index(
      writes.size(),
      [&](std::size_t i) {
        const Write& w = writes[i];
        // Parsing the rendered text gives the cache what a later read of the file would give. If
        // it does not parse, the slot stays empty and the cache is not given this record, but its
        // index row is still made from the header.
        if (auto rec = records::parse_record_file(w.id, w.text, file_of(*folder, w.id, w.ext).string()))
          parsed[i] = std::move(*rec);
        hashes[i] = idx::content_hash(w.text);
      },
      threads_for(writes.size()));
  std::vector<idx::IndexUpsert> upserts;
  upserts.reserve(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const Write& w = writes[i];
    const FileStamp stamp = i < stamps->size() ? (*stamps)[i] : FileStamp{};
    if (parsed[i])
      items::remember(cache, *folder, w.ext, w.id,
                      items::Value(std::make_shared<const CollectionRecord>(std::move(*parsed[i]))), stamp);
    upserts.push_back(idx::IndexUpsert{row_of(w.id, w.header), stamp, std::move(hashes[i])});
  }
  for (const auto& id : removed) items::forget(cache, *folder, id);

  // A group that could not be brought up to the files waits for the next
  // write to be rebuilt.
  const std::string group = group_of(collection);
  if (indexed) {
    if (auto index = store::store_handle::shared_index(h); !index)
      index_failed(h, collection, index.error());
    else if (auto ok = idx::apply(**index, group, upserts, removed); !ok)
      index_failed(h, collection, store::store_db::error_display(ok.error()));
  }
  questions::reindex_if_asked(h, collection);
  return {};
}

std::string render_record_file(std::string_view collection, const CollectionRecord& r) {
  // Shares header_of and the key order with replace_records, so the two cannot drift apart in
  // layout.
  return store::record::render(header_of(r), r.body, key_order_of(collection));
}

// Works from the cached record's stamp: the file is read, the new text is prepared and checked,
// and the write goes through only if the file still matches that stamp.
Result<bool> restamp_record(store::StoreHandle& h, std::string_view collection, std::string_view id) {
  auto lock = store::store_handle::lock_folder(h);
  if (!lock) return fail(lock.error());
  auto folder = collections::open_checked(h, collection);
  if (!folder) return fail(folder.error());
  if (!store::is_valid_id(id)) return fail(store::not_a_record_id(id));
  auto& cache = collections::cache();
  auto cached = items::cached_value(cache, *folder, id);
  if (!cached) return false;
  const std::string ext = items::cached_extension(cache, *folder, id).value_or("md");
  const fs::path path = file_of(*folder, id, ext);
  auto current = store::read_with_retry(path, {});
  // A file that cannot be read is treated like one that changed: nothing is written and the answer
  // is false.
  if (!current) return false;

  const std::string stamp = store::store_handle::next_stamp(h);
  const std::string updated = collections::now_rfc3339_micros();
  // Patched line by line where the front matter allows it, so what the
  // person wrote stays byte for byte; else the record is written whole.
  const std::string lf = store::record::normalize_text(*current);
  std::string text;
  if (auto patched = store::record::set_fields_in_place(lf, {{"updatedAt", updated}, {"hlc", stamp}})) {
    text = std::move(*patched);
  } else {
    // Reached when the two keys cannot be set in place, for example when the header has an "hlc:"
    // line without a value.
    auto parsed = store::record::parse(lf);
    if (!parsed) return false;  // no longer a record: the watcher reports it
    parsed->fields.set("updatedAt", json::Value(updated));
    parsed->fields.set("hlc", json::Value(stamp));
    text = store::record::render(*parsed, key_order_of(collection));
  }
  // The new text must parse both as a record, for the cache, and as front matter, for the index
  // row, before it may replace the file.
  auto rec = records::parse_record_file(id, text, path.string());
  if (!rec) return fail(rec.error());
  auto header = store::record::parse(text);
  if (!header) return fail(path.string() + ": " + header.error().message);

  const bool indexed = records_indexed(h, collection);
  // The comparison is with the stamp the cache holds, not with the text read above, so an edit
  // made before or after that read is caught alike.
  auto written = store::atomic::write_if_unchanged(cached->second, path, text);
  if (!written) return fail("write " + path.string() + ": " + written.error().text());
  // The file has moved on, so the cache and the index are left as they were.
  if (!written->written) return false;
  items::remember(cache, *folder, ext, id, items::Value(std::make_shared<const CollectionRecord>(std::move(*rec))),
                  written->stamp);
  // A group that is not current gets no row; its rebuild reads this file along with the others.
  if (indexed) {
    std::vector<idx::IndexUpsert> upserts{idx::IndexUpsert{row_of(id, header->fields), written->stamp, idx::content_hash(text)}};
    if (auto index = store::store_handle::shared_index(h); !index)
      index_failed(h, collection, index.error());
    else if (auto ok = idx::apply(**index, group_of(collection), upserts, {}); !ok)
      index_failed(h, collection, store::store_db::error_display(ok.error()));
  }
  questions::reindex_if_asked(h, collection);
  return true;
}

}  // namespace rez::order
