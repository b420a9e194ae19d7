/*
 * Writes a project already read into a ProjectContent out in the split layout, then reads it back
 * and compares. write_v2_project saves tasks, outline, parts, record collections, changelog and
 * texts in turn; verify_written closes the handle, loads them again and stops at the first
 * difference. Most comparisons go through json values with normalised text, so a lost final line
 * feed is no difference, while the texts must match byte for byte. check_item_ids has to run
 * before the write, because its message says the project was left as it was. A step that fails
 * returns its error and undoes nothing, so clearing up a half-written folder falls to the caller.
 */
#include "upgrade/upgrade/write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <initializer_list>
#include <system_error>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "store/atomic/atomic.hpp"
#include "store/digest/digest.hpp"
#include "store/handle/handle.hpp"
#include "store/machine/machine.hpp"
#include "store/text/hlc.hpp"
#include "store/text/names.hpp"
#include "store/text/record.hpp"
#include "v2/collections/collections.hpp"
#include "v2/edges/edges.hpp"
#include "v2/item_files/item_files.hpp"
#include "v2/order/order.hpp"
#include "v2/project/changelog.hpp"
#include "v2/tasks/tasks.hpp"

namespace rez::upgrade {

namespace {

std::string sys_text(const std::error_code& ec) { return ec.message(); }

// Goes through item_file::to_value; verify_written uses it for both the given and the read-back
// items, so the two sides have the same shape.
template <class T>
json::Value items_json(const std::vector<T>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& i : items) a.push_back(item_file::to_value(i));
  return json::Value(std::move(a));
}

json::Value tasks_json(const std::vector<v2_tasks::Task>& tasks) {
  json::Array a;
  a.reserve(tasks.size());
  for (const auto& t : tasks) a.push_back(json::to_value(t));
  return json::Value(std::move(a));
}

// The two record_json overloads must give the same keys: this one builds the written side and the
// next the read-back side of a single comparison. A key added to one alone would make every
// non-empty collection fail verification.
json::Value record_json(const records::Record& r) {
  json::Object fields;
  for (const auto& [k, v] : r.fields) fields.push_back(k, v);
  return json::Value(json::Object{{"id", json::Value(r.id)},
                                  {"title", json::Value(r.title)},
                                  {"fields", json::Value(std::move(fields))},
                                  {"origin", json::Value(r.origin)},
                                  {"createdAt", json::Value(r.created_at)},
                                  {"updatedAt", json::Value(r.updated_at)}});
}

json::Value record_json(const records::CollectionRecord& r) {
  return json::Value(json::Object{{"id", json::Value(r.id)},
                                  {"title", json::Value(r.title)},
                                  {"fields", json::Value(r.fields)},
                                  {"origin", r.origin},
                                  {"createdAt", json::Value(r.created_at)},
                                  {"updatedAt", json::Value(r.updated_at)}});
}

// Removes all line feeds at the end, not just one: "a\n\n" becomes "a" and "\n" becomes the empty
// text. A final carriage return stops it, so callers settle the line ends first.
std::string strip_trailing_lf(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// What makes two dependencies the same when the outline is verified. An absent to_project differs
// from a present but empty one.
struct EdgeKey {
  std::string from, to;
  std::optional<std::string> to_project;
  auto operator<=>(const EdgeKey&) const = default;
};

// A set, so the order of the edges and repeats of the same edge do not count as differences.
std::set<EdgeKey> edge_set(const std::vector<edges::Edge>& list) {
  std::set<EdgeKey> out;
  for (const auto& e : list) out.insert({e.from, e.to, e.to_project});
  return out;
}

Result<void, std::string> fail(std::string s) { return std::unexpected(std::move(s)); }
// Marks a mismatch found by comparing. Errors from reading the new files are passed on without
// this prefix, so the two kinds of failure can be told apart.
std::string verification(std::string_view what) { return "verification failed: " + std::string(what); }

}  // namespace

// ---- small rules ----

std::set<std::string, std::less<>> task_ids(const std::vector<v2_tasks::Task>& tasks) {
  // std::less<> lets contains take a string_view without building a string for the lookup.
  std::set<std::string, std::less<>> ids;
  for (const auto& t : tasks) ids.insert(t.id);
  return ids;
}

// An edge into another project is kept without looking at ids, since its far end is not among this
// project's tasks. A local edge needs both of its ends in ids.
bool dependency_edge_kept(const edges::Edge& e, const std::set<std::string, std::less<>>& ids) {
  return e.to_project.has_value() || (ids.contains(e.from) && ids.contains(e.to));
}

// Reads a signed decimal from a fixed slice of text: number_at("2024-03-05", 5, 2) gives 3.
// Everything after an optional sign must be a digit; a slice past the end, a lone sign or a number
// outside 64 bits gives none.
std::optional<std::int64_t> number_at(std::string_view text, std::size_t start, std::size_t length) {
  // start is tested before it is subtracted; with unsigned sizes the subtraction would otherwise
  // wrap to a huge number and let the slice through.
  if (length == 0 || start > text.size() || length > text.size() - start) return std::nullopt;
  std::string_view s = text.substr(start, length);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Magnitude up to 2^63 so that the smallest value still reads.
  std::uint64_t n = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so n cannot overflow. With the positive limit 9223372036854775807
    // and n = 922337203685477580, the digit 7 gives a bound equal to n and passes, while 8 gives a
    // bound one lower and is refused.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // 2^63 has no positive int64_t form, so the smallest value is returned directly rather than by
  // negating.
  if (negative) return n == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

namespace {

// The value with every text at any depth (object keys aside) through `text`.
template <typename F>
json::Value map_texts(const json::Value& v, const F& text) {
  switch (v.kind()) {
    case json::Kind::String:
      return json::Value(text(v.as_string()));
    case json::Kind::Array: {
      json::Array a;
      a.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) a.push_back(map_texts(e, text));
      return json::Value(std::move(a));
    }
    case json::Kind::Object: {
      json::Object o;
      for (const auto& [k, e] : v.as_object()) o.push_back(k, map_texts(e, text));
      return json::Value(std::move(o));
    }
    default:
      return v;
  }
}

}  // namespace

// The form in which verify_items compares both sides. Line feeds are stripped after normalize_text
// has run, so those it leaves at the end go too.
json::Value normalize_value(const json::Value& v) {
  return map_texts(v, [](const std::string& s) { return strip_trailing_lf(store::record::normalize_text(s)); });
}

// Differs from normalize_value only in the first step, which is unify_line_ends here instead of
// normalize_text. Stripping must stay second, because it looks for '\n' alone.
json::Value record_value(const json::Value& v) {
  return map_texts(v, [](const std::string& s) { return strip_trailing_lf(store::record::unify_line_ends(s)); });
}

// Appends to messages without clearing it, so one list can gather the faults of several kinds. An
// entry reads like: task 'A b'.
void invalid_ids(std::vector<std::string>& messages, std::string_view kind, const std::vector<std::string_view>& ids) {
  for (auto id : ids)
    if (!store::is_valid_id(id)) messages.push_back(std::string(kind) + " '" + std::string(id) + "'");
}

namespace {
// The views point into the items' own id strings, so the items must outlive the result and stay
// unchanged while it is used.
template <class T>
std::vector<std::string_view> ids_of(const std::vector<T>& items) {
  std::vector<std::string_view> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(i.id);
  return out;
}
}  // namespace

// Gathers bad ids from every kind before deciding, so one message can name faults of several
// kinds. Changelog entries are not looked at, as import_changelog makes new ids for them, and text
// paths are checked when they are written.
Result<void, std::string> check_item_ids(const ProjectContent& c) {
  std::vector<std::string> m;
  invalid_ids(m, "task", ids_of(c.tasks));
  invalid_ids(m, "PRD section", ids_of(c.prd.sections));
  invalid_ids(m, "scope card", ids_of(c.scope.cards));
  invalid_ids(m, "brainstorm question", ids_of(c.brainstorm.questions));
  invalid_ids(m, "comment", ids_of(c.comments.comments));
  invalid_ids(m, "attachment", ids_of(c.attachments.attachments));
  invalid_ids(m, "handoff", ids_of(c.handoffs.items));
  invalid_ids(m, "folder", ids_of(c.files.folders));
  invalid_ids(m, "file", ids_of(c.files.files));
  for (const auto& col : c.collections) invalid_ids(m, col.name + " record", ids_of(col.doc.records));
  if (m.empty()) return {};
  // The first five name the fault; a project of thousands of bad ids would
  // otherwise make a sentence of megabytes.
  std::string list;
  // Faults are listed in the order of the checks above: with six bad task ids and one bad comment
  // id, the message shows five tasks and no comment.
  for (std::size_t i = 0; i < m.size() && i < 5; ++i) list += (list.empty() ? "" : ", ") + m[i];
  return fail(list +
              " cannot be a file name in layout v2 (ids are lowercase letters, digits, - and _). The project was left "
              "as it was; rename them and upgrade again");
}

// Counts the content as given, so "dependencies" includes edges that the write drops. "records" is
// the sum over all collections, and "collections" is the number of collections themselves.
PartCounts count_parts(const ProjectContent& c) {
  std::uint64_t records = 0;
  for (const auto& col : c.collections) records += col.doc.records.size();
  PartCounts out;
  for (const auto& [k, n] : std::initializer_list<std::pair<const char*, std::uint64_t>>{{"tasks", c.tasks.size()},
          {"dependencies", c.edges.edges.size()},
          {"prd", c.prd.sections.size()},
          {"scope", c.scope.cards.size()},
          {"brainstorm", c.brainstorm.questions.size()},
          {"comments", c.comments.comments.size()},
          {"attachments", c.attachments.attachments.size()},
          {"handoffs", c.handoffs.items.size()},
          {"files", c.files.files.size()},
          {"folders", c.files.folders.size()},
          {"records", records},
          {"collections", c.collections.size()},
          {"changelog", c.changelog.size()},
          {"textArtifacts", c.texts.size()}})
    out.set(k, n);
  return out;
}

// A kind that was not counted reads as 0, the same as one counted as empty.
std::uint64_t count_of(const PartCounts& counts, std::string_view kind) {
  const std::uint64_t* n = counts.find(kind);
  return n ? *n : 0;
}

// Merges source into target: regular files of the same name are overwritten, and names found only
// in target stay. The first error ends the copy and leaves what was copied so far in place.
Result<void, std::string> copy_folder(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail("copy " + source.string() + ": " + sys_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return fail("copy " + source.string() + ": " + sys_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    // symlink_status looks at the entry itself. With status, a linked folder would count as a
    // folder and be walked into.
    const auto st = fs::symlink_status(from, ec);
    if (ec) return fail("copy " + from.string() + ": " + sys_text(ec));
    if (fs::is_symlink(st)) {
      // A link stays a link: its target is neither read nor copied.
      const auto dest = fs::read_symlink(from, ec);
      if (ec) return fail("copy " + from.string() + ": " + sys_text(ec));
      // create_symlink fails when the name exists, so an earlier copy is removed first. A failed
      // removal is not reported here; the name is then still taken and create_symlink gives the
      // error.
      fs::remove(to, ec);
      ec.clear();
      fs::create_symlink(dest, to, ec);
      if (ec) return fail("copy " + from.string() + ": " + sys_text(ec));
    } else if (fs::is_directory(st)) {
      if (auto r = copy_folder(from, to); !r) return r;
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("copy " + from.string() + ": " + sys_text(ec));
    }
    // Sockets, pipes and devices are not project content.
  }
  // A failed increment turns the iterator into the end iterator, so the loop finishes as if the
  // listing were complete. Only this check tells the two apart.
  if (ec) return fail("copy " + source.string() + ": " + sys_text(ec));
  return {};
}

// The busy flag is there because read_retry takes one; its value is dropped, and the caller gets
// just the bytes or the error.
Result<std::string, std::error_code> read_bytes(const fs::path& path) {
  std::atomic<bool> busy{false};
  return store::atomic::read_retry(path, busy);
}

// ---- the changelog ----

namespace {

// Milliseconds since 1970 from fixed positions in the text, or none when a field is not a number.
// "1970-01-02T00:00:01.5Z" gives one day, 86400000, plus 1000 for the second and 500 for the
// fraction: 86401500. The separators between the fields are not checked.
std::optional<std::int64_t> entry_time_ms(std::string_view ts) {
  const auto y = number_at(ts, 0, 4), mo = number_at(ts, 5, 2), d = number_at(ts, 8, 2), hh = number_at(ts, 11, 2),
             mi = number_at(ts, 14, 2), ss = number_at(ts, 17, 2);
  if (!y || !mo || !d || !hh || !mi || !ss) return std::nullopt;
  // The casts below go to unsigned, where a negative month or day would turn into a huge number.
  if (*mo < 0 || *d < 0) return std::nullopt;  // no calendar day to count from
  const std::int64_t days = time::days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
  std::int64_t ms = ((days * 24 + *hh) * 60 + *mi) * 60 * 1000 + *ss * 1000;
  if (ts.size() > 19 && ts[19] == '.') {
    std::string digits;
    // Takes at most three digits and pads on the right, so ".5" means 500 ms and ".1239" means
    // 123.
    for (std::size_t i = 20; i < ts.size() && digits.size() < 3 && ts[i] >= '0' && ts[i] <= '9'; ++i) digits += ts[i];
    while (digits.size() < 3) digits += '0';
    ms += std::stoi(digits);
  }
  // Times before 1970 become 0, which lets import_changelog cast the result to unsigned.
  return ms > 0 ? ms : 0;
}

// Chooses the monthly file: "2024-03-05T10:00:00Z" goes to "2024-03". A text that does not start
// with four digits, a dash and two digits goes to the current month, so the entry is still kept.
std::string month_of(std::string_view ts) {
  auto digit = [&](std::size_t i) { return ts[i] >= '0' && ts[i] <= '9'; };
  if (ts.size() > 6 && ts[4] == '-' && digit(0) && digit(1) && digit(2) && digit(3) && digit(5) && digit(6))
    return std::string(ts.substr(0, 7));
  return time::now_rfc3339().substr(0, 7);
}

}  // namespace

// Returns all four keys whatever the entry holds, and import_changelog relies on that when it uses
// find without a null check. A ts or tool that is not a string becomes empty, while actor and args
// keep whatever kind of value they have. Other keys of the entry are left out.
json::Value imported_changelog_fields(const json::Value& entry) {
  const json::Value* ts = entry.find("ts");
  const json::Value* tool = entry.find("tool");
  const json::Value* actor = entry.find("actor");
  const json::Value* args = entry.find("args");
  return json::Value(json::Object{{"ts", json::Value(ts && ts->is_string() ? ts->as_string() : "")},
                                  {"tool", json::Value(tool && tool->is_string() ? tool->as_string() : "")},
                                  {"actor", actor ? *actor : json::Value("unknown")},
                                  {"args", args ? *args : json::Value(nullptr)}});
}

// Gives each entry an id and a clock stamp, gathers the lines by month and then writes one file
// per month. Within a month the lines keep the order of entries. With no entries nothing is
// written, the clock is left alone and the revision is set to 0.
Result<void, std::string> import_changelog(store::StoreHandle& h, const std::vector<json::Value>& entries) {
  std::uint64_t physical = 0;
  std::uint32_t counter = 0;
  std::map<std::string, std::string> months;
  std::string last_stamp;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    json::Value fields = imported_changelog_fields(entries[i]);
    const std::string ts = fields.find("ts")->as_string();
    const std::string tool = fields.find("tool")->as_string();
    const auto t = entry_time_ms(ts);
    // Physical time moves only forward, so stamps follow the order of the list even where the
    // times do not. Times 1000, 1000, 500 give (1000, 0), (1000, 1), (1000, 2); an entry with no
    // readable time also just raises the counter. The counter stops at 65535, as the 16-bit cast
    // below would otherwise wrap to 0.
    if (t && static_cast<std::uint64_t>(*t) > physical) {
      physical = static_cast<std::uint64_t>(*t);
      counter = 0;
    } else if (counter < 65535) {
      ++counter;
    }
    // The id depends only on the project id, position, ts and tool, so importing the same list
    // again gives the same ids. The position separates entries that are otherwise equal. The zero
    // bytes keep the fields apart: without them position 1 with "2024" and position 12 with "024"
    // would both read "12024".
    std::string seed = h.project_id;
    seed += '\0';
    seed += std::to_string(i);
    seed += '\0';
    seed += ts;
    seed += '\0';
    seed += tool;
    const std::string id = "ev_" + store::digest::sha256_hex(seed).substr(0, 10);
    last_stamp = store::hlc::format(physical, static_cast<std::uint16_t>(counter), h.clock.device());
    json::Object line{{"id", json::Value(id)}, {"hlc", json::Value(last_stamp)}};
    // Moves the values out of fields; ts and tool were copied above, so month_of can still use ts.
    for (auto& [k, v] : fields.as_object()) line.push_back(k, std::move(v));
    auto& text = months[month_of(ts)];
    json::write_to(text, json::Value(std::move(line)));
    text += '\n';
  }
  for (const auto& [month, text] : months) {
    // Each month is its own batch: if a later month fails, the files of earlier months are already
    // written.
    auto ok = store::atomic::apply_batch_ok(
        {store::atomic::FileOp::write(store::layout::changelog_path(h.folder, month), text)});
    if (!ok) return fail("write the changelog of " + month + ": " + ok.error().text());
  }
  // Stamps made from now on come after the imported ones.
  if (!last_stamp.empty()) store::hlc::observe(h.clock, last_stamp);
  // Comes after the files, so the stored revision is not set to the number of entries when a month
  // could not be written.
  auto rev = store::store_db::set_rev(*h.registry->machine_db, h.project_id, static_cast<std::int64_t>(entries.size()));
  if (!rev) return fail(store::store_db::error_display(rev.error()));
  return {};
}

// ---- the whole project ----

namespace {

// Times are passed on as they are, including an empty created_at; verify_written allows for the
// stamp that a write puts there.
std::vector<order::GivenRecord> given_records(const records::RecordsDoc& doc) {
  std::vector<order::GivenRecord> out;
  out.reserve(doc.records.size());
  for (const auto& r : doc.records) {
    order::GivenRecord g;
    g.id = r.id;
    g.title = r.title;
    for (const auto& [k, v] : r.fields) g.fields.push_back(k, v);
    g.origin = json::Value(r.origin);
    g.created_at = r.created_at;
    g.updated_at = r.updated_at;
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

// Saves every part of the content through h and returns the first error, leaving earlier parts on
// disk. Anything added here needs a matching comparison in verify_written, or its loss would go
// unnoticed.
Result<void, std::string> write_v2_project(store::StoreHandle& h, const ProjectContent& c) {
  auto tasks = v2_tasks::store_of(h);
  if (auto r = v2_tasks::save_all(*tasks, c.tasks, c.migrated); !r) return r;

  // An edge from a task the project does not have has nowhere to live.
  const auto ids = task_ids(c.tasks);
  edges::Outline outline;
  outline.layout = c.edges.layout;
  for (const auto& e : c.edges.edges)
    if (dependency_edge_kept(e, ids) && ids.contains(e.from)) outline.edges.push_back(e);
  if (auto r = edges::replace_outline(h, outline); !r) return r;

  if (auto r = v2_project::save_part(h, c.prd.sections); !r) return r;
  if (auto r = v2_project::save_part(h, c.scope.cards, c.scope.seeded); !r) return r;
  if (auto r = v2_project::save_part(h, c.brainstorm.questions); !r) return r;
  if (auto r = v2_project::save_part(h, c.comments.comments); !r) return r;
  if (auto r = v2_project::save_part(h, c.attachments.attachments); !r) return r;
  if (auto r = v2_project::save_part(h, c.handoffs.items); !r) return r;
  if (auto r = v2_project::save_part(h, c.files.folders); !r) return r;
  if (auto r = v2_project::save_part(h, c.files.files); !r) return r;
  for (const auto& col : c.collections)
    if (auto r = order::replace_records(h, col.name, given_records(col.doc)); !r) return r;
  if (auto r = import_changelog(h, c.changelog); !r) return r;
  for (const auto& t : c.texts) {
    // The path comes from the content and is joined below docs/text, so it must be refused before
    // the write. Texts earlier in the list are written by then.
    if (!store::is_safe_rel_path(t.path)) return fail("write docs/text/" + t.path + ": not a safe relative path");
    auto ok = store::atomic::apply_batch_ok({store::atomic::FileOp::write(h.folder / "docs" / "text" / t.path, t.bytes)});
    if (!ok) return fail("write docs/text/" + t.path + ": " + ok.error().text());
  }
  return {};
}

// ---- the read-back ----

Result<void, std::string> verify_items(std::string_view label, const json::Value& written, const json::Value& read_back) {
  const json::Value a = normalize_value(written);
  const json::Value b = normalize_value(read_back);
  if (a == b) return {};
  const std::string l(label);
  if (a.is_array() && b.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    // Sizes are compared first, so the loop below can index both arrays with i. Three written and
    // two read back reads: the tasks had 3 items in v1 and 2 in v2.
    if (x.size() != y.size())
      return fail(verification(l + " had " + std::to_string(x.size()) + " items in v1 and " + std::to_string(y.size()) +
                               " in v2"));
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i] == y[i]) continue;
      const json::Value* id = x[i].find("id");
      const std::string name = id && id->is_string() ? id->as_string() : "?";
      return fail(verification(l + " item " + std::to_string(i) + " (" + name + ") reads differently in v2"));
    }
  }
  return fail(verification(l + " reads differently in v2"));
}


// Expects the same content that write_v2_project was given, and returns the first mismatch or read
// error. h is closed before the first read, and the task store is fetched after that, not carried
// over from the write.
Result<void, std::string> verify_written(store::StoreHandle& h, const ProjectContent& c) {
  store::store_handle::close(h);

  // Tasks, paired by position. A save stamps an empty createdAt with now,
  // and a task file without updatedAt reads with the time of reading.
  auto ts = v2_tasks::store_of(h);
  auto listed = v2_tasks::list(*ts);
  if (!listed) return fail(listed.error());
  std::vector<v2_tasks::Task> back;
  back.reserve(listed->size());
  for (const auto& r : *listed) back.push_back(r.task);
  // Clears the read-back time only where the given task had none, so a real time that changed is
  // still caught. The lists may differ in length, hence the smaller size; verify_items then
  // reports the missing or extra tasks.
  for (std::size_t i = 0; i < std::min(back.size(), c.tasks.size()); ++i) {
    if (c.tasks[i].created_at.empty()) back[i].created_at.clear();
    if (!c.tasks[i].updated_at) back[i].updated_at.reset();
  }
  if (auto r = verify_items("the tasks", tasks_json(c.tasks), tasks_json(back)); !r) return r;

  // The counterpart of c.migrated, which write_v2_project hands to save_all together with the
  // tasks.
  if (v2_tasks::blocks(*ts) != c.migrated) return fail(verification("the list of lifted blocks reads differently in v2"));

  const auto ids = task_ids(c.tasks);
  std::vector<edges::Edge> kept;
  for (const auto& e : c.edges.edges)
    if (dependency_edge_kept(e, ids)) kept.push_back(e);
  auto outline = edges::load_outline(h);
  if (!outline) return fail(outline.error());
  if (edge_set(kept) != edge_set(outline->edges)) return fail(verification("the dependencies read differently in v2"));
  if (outline->layout != c.edges.layout) return fail(verification("the outline layout reads differently in v2"));

  auto prd = v2_project::read_prd(h);
  if (!prd) return fail(prd.error());
  if (auto r = verify_items("the PRD", items_json(c.prd.sections), items_json(prd->sections)); !r) return r;

  auto scope = v2_project::read_scope_tasks(h);
  if (!scope) return fail(scope.error());
  if (auto r = verify_items("the scope cards", items_json(c.scope.cards), items_json(scope->cards)); !r) return r;
  if (scope->seeded != c.scope.seeded) return fail(verification("the scope's seeded mark reads differently in v2"));

  auto brainstorm = layout::brainstorm_entries(h.folder);
  if (!brainstorm) return fail(brainstorm.error());
  if (auto r = verify_items("the brainstorm", items_json(c.brainstorm.questions), items_json(brainstorm->questions)); !r)
    return r;

  auto comments = v2_project::read_part_doc(h);
  if (!comments) return fail(comments.error());
  if (auto r = verify_items("the comments", items_json(c.comments.comments), items_json(comments->comments)); !r)
    return r;

  auto attachments = layout::attachment_entries(h.folder);
  if (!attachments) return fail(attachments.error());
  if (auto r = verify_items("the attachments", items_json(c.attachments.attachments),
                            items_json(attachments->attachments));
      !r)
    return r;

  auto handoffs = layout::handoff_entries(h.folder);
  if (!handoffs) return fail(handoffs.error());
  if (auto r = verify_items("the handoffs", items_json(c.handoffs.items), items_json(handoffs->items)); !r) return r;

  auto folders = layout::folder_entries(h.folder);
  if (!folders) return fail(folders.error());
  if (auto r = verify_items("the Files tab folders", items_json(c.files.folders), items_json(*folders)); !r) return r;
  auto files = layout::file_entries(h.folder);
  if (!files) return fail(files.error());
  if (auto r = verify_items("the Files tab files", items_json(c.files.files), items_json(*files)); !r) return r;

  for (const auto& col : c.collections) {
    auto listed_records = collections::list_records(h, col.name);
    if (!listed_records) return fail(listed_records.error());
    json::Array written, read_back;
    for (const auto& r : col.doc.records) written.push_back(record_json(r));
    // Runs over what was read back, which may be longer than what was written, so i is checked
    // before the written record is looked at. Extra records stay in the list and show up as a
    // difference in size.
    for (std::size_t i = 0; i < listed_records->records.size(); ++i) {
      json::Value v = record_json(listed_records->records[i]);
      // As with tasks, a write stamps an empty creation time with now.
      if (i < col.doc.records.size() && col.doc.records[i].created_at.empty()) v.as_object().set("createdAt", "");
      read_back.push_back(std::move(v));
    }
    if (auto r = verify_items("the " + col.name + " records", json::Value(std::move(written)),
                              json::Value(std::move(read_back)));
        !r)
      return r;
  }

  const auto log = v2_project::read_changelog(h);
  // Only the number of entries is compared. The import adds an id and an hlc to every line and
  // drops unknown keys, so the lines are not equal to the given entries.
  if (log.size() != c.changelog.size())
    return fail(verification("the changelog had " + std::to_string(c.changelog.size()) + " entries in v1 and " +
                             std::to_string(log.size()) + " in v2"));

  for (const auto& t : c.texts) {
    auto bytes = read_bytes(h.folder / "docs" / "text" / t.path);
    // Compares raw bytes with no normalising, so even a changed line end fails. An unreadable file
    // gives the same message as a different one.
    if (!bytes || *bytes != t.bytes) return fail(verification("docs/text/" + t.path + " is not the file it was"));
  }
  return {};
}

}  // namespace rez::upgrade
