/*
 * Lists, saves and restamps the items of a project's parts, one file per item in a folder per
 * part. The typed entry points hand a table of type-erased operations to shared code. Each kind
 * has a process-wide cache that listing goes through and that saving and restamping update once
 * their writes succeed, both under the store's folder lock. Order lives in each item's `rank`
 * field, and an item written by a save or restamp gets a new `hlc` stamp. The `layout` functions
 * strip the listed items down to plain records for callers that want whole documents.
 */
#include "v2/layout/parts.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "store/atomic/atomic.hpp"
#include "store/handle/handle.hpp"
#include "store/text/names.hpp"
#include "store/text/rank.hpp"
#include "store/text/record.hpp"
#include "v2/order/order.hpp"
#include "v2/project_reads/reads.hpp"

namespace rez::v2_project {

namespace it = item_file;

namespace {

// Rows must stand in the order of the PartKind values, since `part_info` indexes this table by the
// kind's number. The last column is the default extension; an item of an md part may also sit in
// an .mdx file.
constexpr std::array<PartInfo, 8> kParts{{
    {PartKind::Folders, "folders", "folders", "json"},
    {PartKind::Files, "files", "files", "json"},
    {PartKind::Brainstorm, "brainstorm", "docs/brainstorm", "md"},
    {PartKind::Handoffs, "handoffs", "handoffs", "json"},
    {PartKind::Attachments, "attachments", "attachments", "json"},
    {PartKind::Comments, "comments", "comments", "md"},
    {PartKind::Prd, "prd", "docs/prd", "md"},
    {PartKind::Scope, "scope", "docs/scope", "md"},
}};

fs::path part_folder(const fs::path& project_folder, PartKind kind) {
  return project_folder / std::string(part_info(kind).folder);
}

template <class T>
items::Parser typed_parser() {
  return items::erase<it::Item<T>>(
      [](std::string_view id, std::string_view text, std::string_view path) { return it::read<T>(id, text, path); });
}

// lstat doesn't follow links, so a symlink counts as present even when its target is gone.
bool present(const fs::path& p) {
  struct stat sb;
  return ::lstat(p.c_str(), &sb) == 0;
}

// A new file of a Markdown part follows the project's document format
// (comments stay plain Markdown); the other parts are JSON.
std::string new_file_ext(const store::StoreHandle& h, PartKind kind) {
  const std::string_view ext = part_info(kind).ext;
  if (ext != "md" || kind == PartKind::Comments) return std::string(ext);
  return std::string(project_reads::new_document_ext(h.registry->root, h.project_id));
}

}  // namespace

std::span<const PartInfo> part_kinds() { return kParts; }

// There is no bounds check: the kind must be one of the eight in the table. The reference points
// into static storage and never dangles.
const PartInfo& part_info(PartKind kind) { return kParts[static_cast<std::size_t>(kind)]; }

// Takes either the short name or the folder, so both `scope` and `docs/scope` give
// PartKind::Scope. The match is exact; an unknown name gives nullopt.
std::optional<PartKind> part_kind(std::string_view name) {
  for (const auto& p : kParts)
    if (p.name == name || p.folder == name) return p.kind;
  return std::nullopt;
}

// Lists the kinds by hand, so a new kind must be added here too, or its cached items would outlive
// the closed store.
void forget_store(store::StoreHandle& h) {
  static constexpr PartKind kClosing[] = {PartKind::Scope,       PartKind::Prd,      PartKind::Brainstorm,
                                          PartKind::Comments,    PartKind::Attachments, PartKind::Handoffs,
                                          PartKind::Folders,     PartKind::Files};
  for (PartKind kind : kClosing) items::forget_folder(cache_of(kind), part_folder(h.folder, kind));
}

// One cache per kind, shared by all projects in the process; the part folder passed with each call
// tells the projects apart. The static initialiser registers the close hook once, on the first
// request for any cache.
items::ItemCache& cache_of(PartKind kind) {
  static std::array<items::ItemCache, 8> caches;
  // A closed store drops its part folders from the caches.
  static const bool hooked = (store::store_handle::add_close_hook([](store::StoreHandle& h) { forget_store(h); }),
                              true);
  (void)hooked;
  return caches[static_cast<std::size_t>(kind)];
}

items::Parser parser_of(PartKind kind) {
  switch (kind) {
    case PartKind::Folders: return typed_parser<it::Folder>();
    case PartKind::Files: return typed_parser<it::FileMeta>();
    case PartKind::Brainstorm: return typed_parser<it::BrainstormQuestion>();
    case PartKind::Handoffs: return typed_parser<it::Handoff>();
    case PartKind::Attachments: return typed_parser<it::Attachment>();
    case PartKind::Comments: return typed_parser<it::Comment>();
    case PartKind::Prd: return typed_parser<it::PrdSection>();
    case PartKind::Scope: return typed_parser<it::ScopeCard>();
  }
  // Reached only by a value that is none of the enumerators above.
  return {};
}

// A missing rank, one that isn't a string and a malformed one all count as no rank. The view
// points into `extra`, so copy it before that object changes or goes away.
std::optional<std::string_view> valid_rank(const json::Object& extra) {
  const json::Value* r = extra.find("rank");
  if (!r || !r->is_string() || !store::rank::is_valid(r->as_string())) return std::nullopt;
  return std::string_view(r->as_string());
}

// Unranked items come first, then ranked ones by plain string comparison, and equal ranks fall
// back to the id. For example, x with no rank, c with a0 and b with a1 list as x, c, b.
bool item_less(std::string_view a_id, const json::Object& a_extra, std::string_view b_id, const json::Object& b_extra) {
  auto ra = valid_rank(a_extra), rb = valid_rank(b_extra);
  if (ra.has_value() != rb.has_value()) return !ra.has_value();
  if (ra && *ra != *rb) return *ra < *rb;
  return a_id < b_id;
}

namespace {

// What listing, saving and restamping need of one item type, so that each is
// written once for every part; the typed entry points below only fill this.
struct ItemOps {
  PartKind kind;
  bool markdown;
  // A `record` argument must point to a bare T and an `item` argument to a whole it::Item<T>. Both
  // are void pointers, so the compiler can't catch a mix-up.
  const std::string& (*record_id)(const void* record);
  const json::Object& (*extra)(const void* item);
  json::Object& (*extra_mut)(void* item);
  json::Value (*record_value)(const void* record);
  json::Value (*item_value)(const void* item);
  // Copies the record into a new item, so the caller's vector isn't tied to what the cache keeps
  // later.
  std::shared_ptr<void> (*make)(const void* record, json::Object extra);
  Result<std::shared_ptr<void>, std::string> (*from_value)(const json::Value& v, json::Object extra);
  std::string (*render)(const void* item);
};

// Each T gets one table, built on first use and kept until the program ends, so callers may hold
// the reference. The lambdas capture nothing, which is what lets them turn into plain function
// pointers.
template <class T>
const ItemOps& ops_of() {
  using I = it::Item<T>;
  static const ItemOps ops{
      PartOf<T>::kind,
      it::is_markdown<T>,
      [](const void* r) -> const std::string& { return static_cast<const T*>(r)->id; },
      [](const void* i) -> const json::Object& { return static_cast<const I*>(i)->extra; },
      [](void* i) -> json::Object& { return static_cast<I*>(i)->extra; },
      [](const void* r) { return it::to_value(*static_cast<const T*>(r)); },
      [](const void* i) { return it::to_value(static_cast<const I*>(i)->record); },
      [](const void* r, json::Object extra) -> std::shared_ptr<void> {
        return std::make_shared<I>(I{*static_cast<const T*>(r), std::move(extra)});
      },
      [](const json::Value& v, json::Object extra) -> Result<std::shared_ptr<void>, std::string> {
        auto record = it::from_value<T>(v);
        if (!record) return std::unexpected(record.error());
        return std::make_shared<I>(I{std::move(*record), std::move(extra)});
      },
      [](const void* i) {
        const auto* item = static_cast<const I*>(i);
        return it::render(item->record, item->extra);
      },
  };
  return ops;
}

// The records handed to a save, without their type.
struct RecordSpan {
  const char* data;
  std::size_t size;
  // Bytes from one record to the next, sizeof(T). With a stride of 80, `at(2)` points 160 bytes
  // past `data`.
  std::size_t stride;
  const void* at(std::size_t i) const { return data + i * stride; }
};

// Borrows the vector's storage: the vector must outlive the span and must not grow meanwhile.
template <class T>
RecordSpan record_span(const std::vector<T>& records) {
  return {reinterpret_cast<const char*>(records.data()), records.size(), sizeof(T)};
}

// The parsers for all kinds are built together on the first call, and each later call only looks
// one up.
const items::Parser& kind_parser(PartKind kind) {
  static const std::array<items::Parser, kParts.size()> parsers = [] {
    std::array<items::Parser, kParts.size()> out;
    for (const auto& p : kParts) out[static_cast<std::size_t>(p.kind)] = parser_of(p.kind);
    return out;
  }();
  return parsers[static_cast<std::size_t>(kind)];
}

void sort_listed(const ItemOps& ops, items::Listed& list) {
  std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
    return item_less(a.first, ops.extra(a.second.get()), b.first, ops.extra(b.second.get()));
  });
}

Result<items::Listed, std::string> list_sorted(const ItemOps& ops, const fs::path& project_folder) {
  auto listed = items::list(cache_of(ops.kind), part_folder(project_folder, ops.kind), part_info(ops.kind).ext,
                            kind_parser(ops.kind));
  if (!listed) return std::unexpected(listed.error());
  sort_listed(ops, *listed);
  return listed;
}

// Makes the part hold exactly `records`, in that order: changed and new ones are written, and
// current items that aren't among them are removed. An empty list therefore empties the part. The
// work is planned first as a list of file operations and applied at the end, so the early error
// returns leave the files untouched.
Result<void, std::string> save_items(store::StoreHandle& h, const ItemOps& ops, RecordSpan records,
                                     std::optional<bool> seeded) {
  const PartKind kind = ops.kind;
  const PartInfo& info = part_info(kind);
  // Held until the function returns, so that reading the current items, picking ranks and writing
  // happen under one lock.
  auto lock = store::store_handle::lock_folder(h);
  if (!lock) return std::unexpected(lock.error());
  const fs::path folder = part_folder(h.folder, kind);
  items::ItemCache& cache = cache_of(kind);

  items::Listed current;
  // Items already in the cache are taken from there; otherwise the folder is listed, and a listing
  // error ends the save before any change.
  if (auto cached = items::cached_items(cache, folder)) {
    current = std::move(*cached);
    sort_listed(ops, current);
  } else {
    auto listed = list_sorted(ops, h.folder);
    if (!listed) return std::unexpected(listed.error());
    current = std::move(*listed);
  }
  // The keys are views of ids and the values raw pointers to items, all owned by `current`, which
  // must stay unchanged while this map is in use.
  std::map<std::string_view, const void*> by_id;
  for (const auto& [id, item] : current) by_id.emplace(id, item.get());

  // All ids are checked before any file operation is queued, so one bad id refuses the whole save.
  // The ids also become file names further down.
  for (std::size_t i = 0; i < records.size; ++i) {
    const std::string& id = ops.record_id(records.at(i));
    if (!store::is_valid_id(id)) return std::unexpected("'" + id + "' is not an id");
  }

  // `previous[i]` is the valid rank that `records[i]` has now, or nullopt if the item is new or
  // unranked. The result is read back by the same index, so every record needs its entry here.
  std::vector<std::optional<std::string>> previous;
  previous.reserve(records.size);
  for (std::size_t i = 0; i < records.size; ++i) {
    auto found = by_id.find(ops.record_id(records.at(i)));
    std::optional<std::string> rank;
    if (found != by_id.end())
      if (auto vr = valid_rank(ops.extra(found->second))) rank = std::string(*vr);
    previous.push_back(std::move(rank));
  }
  auto ranks = order::assign_ranks(previous);
  if (!ranks) return std::unexpected(ranks.error());

  // What the cache needs to learn about each written file once the batch has gone through.
  struct Pending {
    std::string id, ext;
    std::shared_ptr<void> item;
  };
  std::vector<Pending> pending;
  std::vector<store::atomic::FileOp> ops_list;
  // Looked up at most once per save, and only if some item has no cached extension.
  std::optional<std::string> new_ext;
  for (std::size_t i = 0; i < records.size; ++i) {
    const void* r = records.at(i);
    const std::string& id = ops.record_id(r);
    const std::string& rank = (*ranks)[i];
    auto found = by_id.find(id);
    const void* cur = found != by_id.end() ? found->second : nullptr;
    if (cur) {
      auto vr = valid_rank(ops.extra(cur));
      // An item whose rank and record are both unchanged is left alone: no write and no new stamp.
      // An item without a valid rank never matches, so it is written even if its record is the
      // same.
      if (vr && *vr == rank && ops.item_value(cur) == ops.record_value(r)) continue;
    }
    // An existing item's extra fields are carried over, so a save doesn't drop fields that the
    // record type doesn't know. A new item starts with none.
    auto item = ops.make(r, cur ? ops.extra(cur) : json::Object{});
    json::Object& extra = ops.extra_mut(item.get());
    extra.set("rank", json::Value(rank));
    extra.set("hlc", json::Value(store::store_handle::next_stamp(h)));
    std::string ext;
    // An item keeps the extension it already has; writing s1.md beside an existing s1.mdx would
    // leave two files for one id.
    if (auto cached = items::cached_extension(cache, folder, id)) {
      ext = *cached;
    } else {
      if (!new_ext) new_ext = new_file_ext(h, kind);
      ext = *new_ext;
    }
    ops_list.push_back(store::atomic::FileOp::write(folder / (id + "." + ext), ops.render(item.get())));
    pending.push_back(Pending{id, std::move(ext), std::move(item)});
  }

  std::vector<std::string> removed;
  for (const auto& [id, item] : current) {
    bool kept = false;
    // Scans the records for each current item, so the cost grows with the product of both counts.
    // With a, b, c on disk and a, c in `records`, only b ends up in `removed`.
    for (std::size_t i = 0; i < records.size && !kept; ++i) kept = ops.record_id(records.at(i)) == id;
    if (kept) continue;
    removed.push_back(id);
    if (info.ext == "json") {
      ops_list.push_back(store::atomic::FileOp::remove(folder / (id + ".json")));
    } else {
      const fs::path md = folder / (id + ".md"), mdx = folder / (id + ".mdx");
      const bool has_md = present(md), has_mdx = present(mdx);
      // Each form that exists is removed, so a leftover twin can't bring the item back. If only
      // .mdx exists, only that is removed; if neither does, the removal of .md is still queued.
      if (has_md || !has_mdx) ops_list.push_back(store::atomic::FileOp::remove(md));
      if (has_mdx) ops_list.push_back(store::atomic::FileOp::remove(mdx));
    }
  }

  json::Object wanted;
  // Only Scope has something to keep in `_doc.json`. For the other kinds `wanted` stays empty and
  // `seeded` is ignored. A Scope save without `seeded` counts as false, which also leaves it
  // empty.
  if (kind == PartKind::Scope) {
    layout::ScopeDoc mark;
    mark.seeded = seeded.value_or(false);
    wanted = scope_doc_json(mark);
  }
  const fs::path doc = folder / "_doc.json";
  // Comparing the parsed content avoids rewriting a document that already says the same. When
  // nothing is wanted, the file is removed rather than written as an empty object.
  if (read_part_document(folder) != wanted) {
    if (!wanted.empty())
      ops_list.push_back(store::atomic::FileOp::write(doc, json::write_pretty(json::Value(wanted)) + "\n"));
    else if (present(doc))
      ops_list.push_back(store::atomic::FileOp::remove(doc));
  }

  if (ops_list.empty()) return {};
  // Writes, removals and the part document go in one batch. The cache is updated only after it
  // succeeds, so an error leaves the cached items as they were.
  auto applied = store::atomic::apply_batch(ops_list);
  if (!applied) return std::unexpected("write " + folder.string() + ": " + applied.error().text());
  // `(*applied)[i]` belongs to `pending[i]` only because the item writes were queued before
  // everything else. An operation queued ahead of them would pair items with the wrong file
  // stamps.
  for (std::size_t i = 0; i < pending.size(); ++i)
    items::remember(cache, folder, pending[i].ext, pending[i].id, items::Value(std::move(pending[i].item)),
                    (*applied)[i].stamp);
  for (const auto& id : removed) items::forget(cache, folder, id);
  return {};
}

// Gives one item a new `hlc` and, if its record has one, a new `updatedAt`. True means the file
// was written; false means that the item isn't cached or the write was held back; errors are kept
// for real failures.
Result<bool, std::string> restamp(store::StoreHandle& h, const ItemOps& ops, std::string_view id) {
  const PartKind kind = ops.kind;
  auto lock = store::store_handle::lock_folder(h);
  if (!lock) return std::unexpected(lock.error());
  const fs::path folder = part_folder(h.folder, kind);
  items::ItemCache& cache = cache_of(kind);
  auto cached = items::cached_value(cache, folder, id);
  if (!cached) return false;
  // Borrowed from `cached`, which must stay alive as long as `item` is used.
  const void* item = cached->first.get();

  json::Value v = ops.item_value(item);
  std::optional<std::string> updated;
  // Records without an `updatedAt` key don't gain one; for them only the `hlc` changes.
  if (json::Object* o = v.get_object(); o && o->contains("updatedAt")) {
    updated = time::now_rfc3339();
    o->set("updatedAt", json::Value(*updated));
  }
  // The change goes through JSON into a new item instead of altering the cached one, which other
  // holders of a listing may share.
  auto next = ops.from_value(v, ops.extra(item));
  if (!next) return std::unexpected(next.error());
  const std::string stamp = store::store_handle::next_stamp(h);
  ops.extra_mut(next->get()).set("hlc", json::Value(stamp));
  const std::string rendered = ops.render(next->get());
  const std::string ext =
      items::cached_extension(cache, folder, id).value_or(std::string(part_info(kind).ext));
  const fs::path path = folder / (std::string(id) + "." + ext);

  // A front matter with hand-written comment lines is patched, not replaced;
  // line ends are made LF first so the comments survive a CR-LF file.
  std::string text = rendered;
  if (auto current = store::read_with_retry(path, {}); current && ops.markdown) {
    std::string lf = store::record::normalize_text(*current);
    if (store::record::has_comment_lines(lf)) {
      // Only these fields are replaced in the existing text. If patching gives no result, `text`
      // stays the full rendering.
      std::vector<std::pair<std::string, std::string>> fields{{"hlc", stamp}};
      if (updated) fields.emplace_back("updatedAt", *updated);
      if (auto patched = store::record::set_fields_in_place(lf, fields)) text = std::move(*patched);
    }
  }
  // `cached->second` is the file stamp remembered with the item. The write goes ahead only if the
  // file still matches it, so an edit made on disk since then isn't overwritten.
  auto written = store::atomic::write_if_unchanged(cached->second, path, text);
  if (!written) return std::unexpected("write " + path.string() + ": " + written.error().text());
  if (!written->written) return false;
  // Remembers the new file stamp as well; with the old one, the next restamp would take this very
  // write for a foreign change.
  items::remember(cache, folder, ext, id, items::Value(std::move(*next)), written->stamp);
  return true;
}

}  // namespace

// The cast back to Item<T> holds because the same T picks the kind, and with it the cache and the
// parser that made the items.
template <class T>
Result<PartList<T>, std::string> list_part(const fs::path& project_folder) {
  auto listed = list_sorted(ops_of<T>(), project_folder);
  if (!listed) return std::unexpected(listed.error());
  return items::typed<it::Item<T>>(*listed);
}

template <class T>
Result<PartList<T>, std::string> list_part(store::StoreHandle& h) {
  return list_part<T>(h.folder);
}

// Takes the part's own folder, not the project's. A missing file, broken JSON and a value that
// isn't an object all give an empty object, so callers can't tell them apart.
json::Object read_part_document(const fs::path& folder) {
  auto text = store::read_with_retry(folder / "_doc.json", {});
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return {};
  return std::move(*v->get_object());
}

// `seeded` has an effect only when T is the scope card type.
template <class T>
Result<void, std::string> save_part(store::StoreHandle& h, const std::vector<T>& records, std::optional<bool> seeded) {
  return save_items(h, ops_of<T>(), record_span(records), seeded);
}

template <class T>
Result<bool, std::string> restamp_item(store::StoreHandle& h, std::string_view id) {
  return restamp(h, ops_of<T>(), id);
}

// Run for its effect on the caches. Results and errors are dropped, so a part that fails to list
// doesn't keep the others from being read.
void read_all_parts(const fs::path& project_folder) {
  (void)list_part<it::Folder>(project_folder);
  (void)list_part<it::FileMeta>(project_folder);
  (void)list_part<it::BrainstormQuestion>(project_folder);
  (void)list_part<it::Handoff>(project_folder);
  (void)list_part<it::Attachment>(project_folder);
  (void)list_part<it::Comment>(project_folder);
  (void)list_part<it::PrdSection>(project_folder);
  (void)list_part<it::ScopeCard>(project_folder);
}

// Until this has been called, the revalidate step that re-reads the parts isn't registered.
void install_readers() {
  store::store_handle::add_revalidate_step("parts", [](store::StoreHandle& h) { read_all_parts(h.folder); });
}

// The template bodies live in this .cpp, so other sources can link only against the types
// instantiated here. A new item type needs its own REZ_PART line.
#define REZ_PART(T)                                                                                         \
  template Result<PartList<T>, std::string> list_part<T>(const fs::path&);                                 \
  template Result<PartList<T>, std::string> list_part<T>(store::StoreHandle&);                             \
  template Result<void, std::string> save_part<T>(store::StoreHandle&, const std::vector<T>&, std::optional<bool>); \
  template Result<bool, std::string> restamp_item<T>(store::StoreHandle&, std::string_view)

REZ_PART(it::Folder);
REZ_PART(it::FileMeta);
REZ_PART(it::BrainstormQuestion);
REZ_PART(it::Handoff);
REZ_PART(it::Attachment);
REZ_PART(it::Comment);
REZ_PART(it::PrdSection);
REZ_PART(it::ScopeCard);

}  // namespace rez::v2_project

namespace rez::layout {

namespace {
// Copies each record out, since the items are shared, and drops the extra fields. The rank order
// survives only as the order of the vector.
template <class T>
Result<std::vector<T>, std::string> records_of(const fs::path& project_folder) {
  auto listed = v2_project::list_part<T>(project_folder);
  if (!listed) return std::unexpected(listed.error());
  std::vector<T> out;
  out.reserve(listed->size());
  for (const auto& [id, item] : *listed) out.push_back(item->record);
  // The part document is read and set aside: nothing is taken from it.
  return out;
}
}  // namespace

Result<std::vector<item_file::Folder>, std::string> folder_entries(const fs::path& p) {
  return records_of<item_file::Folder>(p);
}
Result<std::vector<item_file::FileMeta>, std::string> file_entries(const fs::path& p) {
  return records_of<item_file::FileMeta>(p);
}
Result<BrainstormDoc, std::string> brainstorm_entries(const fs::path& p) {
  auto r = records_of<item_file::BrainstormQuestion>(p);
  if (!r) return std::unexpected(r.error());
  return BrainstormDoc{std::move(*r), 0, true};
}
Result<HandoffDoc, std::string> handoff_entries(const fs::path& p) {
  auto r = records_of<item_file::Handoff>(p);
  if (!r) return std::unexpected(r.error());
  return HandoffDoc{std::move(*r), 0, true};
}
Result<AttachmentsDoc, std::string> attachment_entries(const fs::path& p) {
  auto r = records_of<item_file::Attachment>(p);
  if (!r) return std::unexpected(r.error());
  return AttachmentsDoc{std::move(*r), 0, true};
}
Result<CommentsDoc, std::string> comment_entries(const fs::path& p) {
  auto r = records_of<item_file::Comment>(p);
  if (!r) return std::unexpected(r.error());
  return CommentsDoc{std::move(*r), 0, true};
}
Result<PrdDoc, std::string> prd_entries(const fs::path& p) {
  auto r = records_of<item_file::PrdSection>(p);
  if (!r) return std::unexpected(r.error());
  return PrdDoc{std::move(*r), 0, true};
}
// `seeded` isn't stored with the cards, so the part document is read as well. The path here must
// stay equal to the Scope folder in `kParts`.
Result<ScopeDoc, std::string> scope_entries(const fs::path& p) {
  auto r = records_of<item_file::ScopeCard>(p);
  if (!r) return std::unexpected(r.error());
  return v2_project::scope_doc_view(std::move(*r), v2_project::read_part_document(p / "docs/scope"));
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The other `json_record` functions below work the same way.
const json::Record<BrainstormDoc>& BrainstormDoc::json_record() {
  static const auto r = json::record<BrainstormDoc>("BrainstormDoc",
                                                    json::field("questions", &BrainstormDoc::questions).defaulted(),
                                                    json::field("next", &BrainstormDoc::next).defaulted());
  return r;
}
const json::Record<HandoffDoc>& HandoffDoc::json_record() {
  // next, then items, as the file and the database row are written.
  static const auto r = json::record<HandoffDoc>("HandoffDoc", json::field("next", &HandoffDoc::next).defaulted(),
                                                 json::field("items", &HandoffDoc::items).defaulted());
  return r;
}
const json::Record<AttachmentsDoc>& AttachmentsDoc::json_record() {
  static const auto r = json::record<AttachmentsDoc>(
      "Doc", json::field("attachments", &AttachmentsDoc::attachments).defaulted(),
      json::field("next", &AttachmentsDoc::next).defaulted());
  return r;
}
const json::Record<CommentsDoc>& CommentsDoc::json_record() {
  static const auto r = json::record<CommentsDoc>("Doc", json::field("comments", &CommentsDoc::comments).defaulted(),
                                                  json::field("next", &CommentsDoc::next).defaulted());
  return r;
}
const json::Record<PrdDoc>& PrdDoc::json_record() {
  static const auto r = json::record<PrdDoc>("PrdDoc", json::field("sections", &PrdDoc::sections).defaulted(),
                                             json::field("next", &PrdDoc::next).defaulted());
  return r;
}
const json::Record<ScopeDoc>& ScopeDoc::json_record() {
  static const auto r = json::record<ScopeDoc>("ScopeDoc", json::field("cards", &ScopeDoc::cards).defaulted(),
                                               json::field("next", &ScopeDoc::next).defaulted(),
                                               json::field("seeded", &ScopeDoc::seeded).defaulted());
  return r;
}

// The JSON keys are camel case while the members are snake case, so `nextFolder` fills
// `next_folder`.
const json::Record<FilesTree>& FilesTree::json_record() {
  static const auto r = json::record<FilesTree>(
      "Tree", json::field("folders", &FilesTree::folders).defaulted(),
      json::field("files", &FilesTree::files).defaulted(),
      json::field("nextFolder", &FilesTree::next_folder).defaulted(),
      json::field("nextFile", &FilesTree::next_file).defaulted());
  return r;
}

}  // namespace rez::layout

REZ_JSON_RECORD(rez::layout::BrainstormDoc);
REZ_JSON_RECORD(rez::layout::HandoffDoc);
REZ_JSON_RECORD(rez::layout::AttachmentsDoc);
REZ_JSON_RECORD(rez::layout::CommentsDoc);
REZ_JSON_RECORD(rez::layout::PrdDoc);
REZ_JSON_RECORD(rez::layout::ScopeDoc);
REZ_JSON_RECORD(rez::layout::FilesTree);

namespace rez::v2_project {

Result<layout::PrdDoc, std::string> read_prd(store::StoreHandle& h) { return layout::prd_entries(h.folder); }
// Writes `seeded` only when it is true. False gives an empty object, which `save_items` takes as a
// reason to have no `_doc.json`.
json::Object scope_doc_json(const layout::ScopeDoc& doc) {
  json::Object out;
  if (doc.seeded) out.push_back("seeded", true);
  return out;
}

// Only a JSON `true` counts as seeded; a missing key, the string "true" or the number 1 all read
// as false.
layout::ScopeDoc scope_doc_view(std::vector<item_file::ScopeCard> cards, const json::Object& doc) {
  const json::Value* s = doc.find("seeded");
  return layout::ScopeDoc{std::move(cards), 0, s && s->is_bool() && s->as_bool(), true};
}

Result<layout::ScopeDoc, std::string> read_scope_tasks(store::StoreHandle& h) {
  return layout::scope_entries(h.folder);
}
// Reads the comments part only, whatever the general name suggests.
Result<layout::CommentsDoc, std::string> read_part_doc(store::StoreHandle& h) {
  return layout::comment_entries(h.folder);
}
// Both listings must succeed: an error in either gives no tree at all, never one with half its
// content.
Result<layout::FilesTree> load_file_tree(store::StoreHandle& h) {
  auto folders = layout::folder_entries(h.folder);
  if (!folders) return fail(std::move(folders.error()));
  auto files = layout::file_entries(h.folder);
  if (!files) return fail(std::move(files.error()));
  return layout::FilesTree{std::move(*folders), std::move(*files), 0, 0, true};
}

}  // namespace rez::v2_project

namespace rez::v2_project {

// `ids` matters only with counter ids, where the next one is worked out from those given, so pass
// every id in use. Otherwise the new id is made from the prefix alone.
std::string next_item_id(std::string_view prefix, std::span<const std::string_view> ids) {
  if (!store::is_counter_ids()) return store::new_id(prefix);
  return store::next_counter_id(prefix, ids);
}

}  // namespace rez::v2_project
