/*
 * Reads a project's record collections, one folder per collection and one Markdown file per
 * record, and keeps a table of questions in step with one of them. Reads go through read_sorted,
 * which checks the collection id, lists the folder through a process-wide item cache with
 * parse_record_file as the parser, and sorts the result. Listing also feeds the records' stamps to
 * the store's clock, which read_sorted alone does not do. Closing a store drops its folders from
 * the cache. The questions part copies the "ask_questions" collection into the machine database.
 */
#include "v2/collections/collections.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/json/record.hpp"
#include "base/json/record_other_keys.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "store/text/names.hpp"
#include "store/text/rank.hpp"
#include "store/text/record.hpp"
#include "v2/item_files/item_files.hpp"

namespace rez::records {

namespace {
// A missing key and a value that is not a string both give "", so neither makes a record file
// fail.
std::string text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}
}  // namespace

// The id is given by the caller and wins. A string id inside the file must agree with it or the
// parse fails, while an absent id or one of another type is let through.
Result<CollectionRecord, std::string> parse_record_file(std::string_view id, std::string_view text,
                                                        std::string_view path) {
  auto parsed = store::record::parse(text);
  if (!parsed) return std::unexpected(item_file::does_not_parse(path, parsed.error().line, parsed.error().message));
  json::Object& f = parsed->fields;
  if (const json::Value* said = f.find("id"); said && said->is_string() && said->as_string() != id)
    return std::unexpected(item_file::is_named(path, id, said->as_string()));
  CollectionRecord r;
  r.id = std::string(id);
  r.kind = text_of(f, "kind");
  r.title = text_of(f, "title");
  if (const json::Value* v = f.find("fields"); v && v->is_object()) r.fields = *v->get_object();
  if (const json::Value* v = f.find("origin")) r.origin = *v;
  if (const json::Value* v = f.find("bodyFields"); v && v->is_array())
    for (const auto& e : v->as_array())
      if (e.is_string()) r.body_fields.push_back(e.as_string());
  // A rank that is not valid counts as no rank, so the record still loads and sorts among the
  // unranked ones.
  if (const json::Value* v = f.find("rank"); v && v->is_string() && store::rank::is_valid(v->as_string()))
    r.rank = v->as_string();
  r.created_at = text_of(f, "createdAt");
  r.updated_at = text_of(f, "updatedAt");
  if (const json::Value* v = f.find("hlc"); v && v->is_string()) r.hlc = v->as_string();
  r.body = parsed->body;
  while (!r.body.empty() && r.body.back() == '\n') r.body.pop_back();
  // Keys not read above are kept in their order. A new field has to be added to this list too, or
  // its value would end up both in the field and in extra.
  for (const auto& [k, v] : f)
    if (k != "id" && k != "kind" && k != "title" && k != "fields" && k != "origin" && k != "bodyFields" &&
        k != "rank" && k != "createdAt" && k != "updatedAt" && k != "hlc")
      r.extra.push_back(k, v);
  return r;
}

// id, title and fields are always written, the rest only when they hold something. Keys in extra
// are not included.
json::Value CollectionRecord::to_json() const {
  json::Object o;
  o.push_back("id", id);
  if (!kind.empty()) o.push_back("kind", kind);
  o.push_back("title", title);
  o.push_back("fields", fields);
  if (!origin.is_null()) o.push_back("origin", origin);
  if (!body_fields.empty()) {
    json::Array a;
    for (const auto& b : body_fields) a.emplace_back(b);
    o.push_back("bodyFields", std::move(a));
  }
  if (rank) o.push_back("rank", *rank);
  if (!created_at.empty()) o.push_back("createdAt", created_at);
  if (!updated_at.empty()) o.push_back("updatedAt", updated_at);
  if (hlc) o.push_back("hlc", *hlc);
  if (!body.empty()) o.push_back("body", body);
  return o;
}

// Built once, on first use, and used for both directions: to_whole_json writes through it and
// record_from_json reads through it.
const json::Record<CollectionRecord>& CollectionRecord::json_record() {
  using R = CollectionRecord;
  static const auto r = json::record<R>(
      "CollectionRecord", json::field("id", &R::id), json::field("kind", &R::kind).defaulted().skip_if_empty(),
      json::field("title", &R::title).defaulted(), json::field("fields", &R::fields).defaulted(),
      json::field("origin", &R::origin).defaulted().skip_if_empty(),
      json::field("bodyFields", &R::body_fields).defaulted().skip_if_empty(),
      json::field("rank", &R::rank).skip_if_empty(), json::field("createdAt", &R::created_at).defaulted().skip_if_empty(),
      json::field("updatedAt", &R::updated_at).defaulted().skip_if_empty(),
      json::field("hlc", &R::hlc).skip_if_empty(), json::field("body", &R::body).defaulted().skip_if_empty(),
      json::other_keys(&R::extra));
  return r;
}

// Unlike to_json, this carries the keys held in extra.
json::Value CollectionRecord::to_whole_json() const { return json::to_value(*this); }

// Strips the body's trailing line feeds just as parse_record_file does, so a record has the same
// body whether it came from JSON or from a file: "a\n\n" gives "a" both ways.
Result<CollectionRecord> record_from_json(const json::Value& v) {
  auto r = json::from_value<CollectionRecord>(v);
  if (!r) return fail(r.error().message);
  while (!r->body.empty() && r->body.back() == '\n') r->body.pop_back();
  return std::move(*r);
}

}  // namespace rez::records

namespace rez::collections {

// One cache serves the stores of all projects. The close hook is registered once, on the first
// call, and drops only the closing store's records folder, so other projects keep their entries.
items::ItemCache& cache() {
  static items::ItemCache c;
  // A closed store drops its collection folders.
  static const bool hooked = (store::store_handle::add_close_hook([](store::StoreHandle& h) {
                                items::forget_under(c, h.folder / "records");
                              }),
                              true);
  (void)hooked;
  return c;
}

// The id becomes a folder name, so it is checked before the path is built. Nothing is opened or
// created here.
Result<fs::path, std::string> open_checked(const store::StoreHandle& h, std::string_view id) {
  if (!store::is_valid_id(id)) return std::unexpected(store::not_a_collection_id(id));
  return store::layout::records_dir(h.folder, id);
}

Result<Sorted, std::string> read_sorted(store::StoreHandle& h, std::string_view id) {
  auto folder = open_checked(h, id);
  if (!folder) return std::unexpected(folder.error());
  static const items::Parser parser = items::erase<records::CollectionRecord>(&records::parse_record_file);
  auto listed = items::list(cache(), *folder, "md", parser);
  if (!listed) return std::unexpected(listed.error());
  Sorted out = items::typed<records::CollectionRecord>(*listed);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto &ra = a.second->rank, &rb = b.second->rank;
    // Unranked records come first, then ranks in ascending order, and equal ranks go by id. With a
    // ranked "n", b unranked and c ranked "g", the order is b, c, a.
    if (ra.has_value() != rb.has_value()) return !ra.has_value();
    if (ra && *ra != *rb) return *ra < *rb;
    return a.first < b.first;
  });
  return out;
}

// Moves the store's clock past the stamps found in the files, so that stamps made later compare as
// newer. Records without a stamp are skipped.
void observe_stamps(store::StoreHandle& h, const Sorted& sorted) {
  for (const auto& [rid, r] : sorted)
    if (r->hlc) store::store_handle::observe_stamp(h, *r->hlc);
}

Result<RecordsDoc, std::string> list_records(store::StoreHandle& h, std::string_view id) {
  auto sorted = read_sorted(h, id);
  if (!sorted) return std::unexpected(sorted.error());
  observe_stamps(h, *sorted);
  RecordsDoc doc;
  doc.from_files = true;
  doc.records.reserve(sorted->size());
  for (const auto& [rid, r] : *sorted) doc.records.push_back(*r);
  return doc;
}

// Reads each collection once so that the cache holds it. A project without a records folder is
// left alone, and a collection that cannot be read does not stop the others.
void read_all(store::StoreHandle& h) {
  const fs::path dir = h.folder / "records";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    struct stat sb;
    // The link itself is examined, not its target, so a symbolic link to a folder is not taken for
    // a collection.
    if (store::is_valid_id(e->d_name) && ::fstatat(::dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(sb.st_mode))
      names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& n : names) (void)read_sorted(h, n);
}

void install_readers() { store::store_handle::add_revalidate_step("collections", &read_all); }

// The time is UTC with always six digits of fraction, so 500 microseconds past ten reads
// 10:00:00.000500Z. The fixed width lets such texts sort in time order for four-digit years.
std::string now_rfc3339_micros() {
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(system_clock::now());
  const auto days = floor<std::chrono::days>(now);
  const year_month_day ymd{days};
  const hh_mm_ss hms{now - days};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  return buf;
}

}  // namespace rez::collections

namespace rez::questions {

// Replaces the project's whole set of rows instead of patching it, so questions whose files are
// gone disappear too. When the collection cannot be read, the old rows stay.
void reindex(store::StoreHandle& h) {
  auto sorted = collections::read_sorted(h, "ask_questions");
  if (!sorted) return;
  std::vector<store::store_db::QuestionMirrorRow> rows;
  rows.reserve(sorted->size());
  for (const auto& [id, r] : *sorted) {
    store::store_db::QuestionMirrorRow row;
    row.id = id;
    // The status lives among the record's free fields; if it is absent or not a string, the row
    // keeps its default.
    if (const json::Value* s = r->fields.find("status"); s && s->is_string()) row.status = s->as_string();
    row.title = r->title;
    row.updated_at = r->updated_at;
    row.hlc = r->hlc;
    rows.push_back(std::move(row));
  }
  // A failed transaction changes nothing; the next reindex tries again.
  (void)store::store_db::replace_questions(*h.registry->machine_db, h.project_id, rows);
}

void reindex_if_asked(store::StoreHandle& h, std::string_view collection) {
  if (collection == "ask_questions") reindex(h);
}

// A lookup that fails is treated like "not indexed yet": it costs one more reindex, where trusting
// it could leave the table unfilled.
void ensure_indexed(store::StoreHandle& h) {
  auto indexed = store::machine::questions_indexed(*h.registry->machine_db, h.project_id);
  if (indexed && *indexed) return;
  reindex(h);
}

}  // namespace rez::questions
