/*
 * Turns an item folder into one typed JSON document for a bundle, and such a document back into
 * the folder's files. typed_item_doc reads each file into its whole form and renders it again,
 * keeping the original text only where the two differ. item_doc_files goes the other way: it
 * checks the entries, settles statuses and order, then renders each one or takes its carried text.
 * Both reach the item types through the reader and writer pair that forms_of picks by label, and
 * both order items with the same comparison. A folder that does not fit yields no document at all,
 * while a document that does not fit is refused with a reason.
 */
#include "data_sync/project_export/typed_items.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "store/text/names.hpp"
#include "store/watch/watch.hpp"
#include "v2/item_files/item_files.hpp"
#include "v2/layout/parts.hpp"
#include "v2/order/order.hpp"
#include "v2/tasks/task.hpp"
#include "v2/tasks/task_file.hpp"

namespace rez::project_export {

namespace fs = std::filesystem;
namespace pb = project_bundle;

namespace {

// An item's member that says what its file has beyond the item's values:
// "ext" for a Markdown item kept as ".mdx", and "text", the file's own text,
// for one the store's writer would not write as it stands (hand-written
// comments, another key order).
constexpr std::string_view kItemFileKey = "file";
// The folder's own file is not an item: the listing skips it and carried_by_item_doc answers false
// for it, so it travels apart from the typed document.
constexpr std::string_view kDocFile = "_doc.json";

using Whole = Result<json::Object, std::string>;

// The record's written form followed by the keys it does not hold.
json::Object joined(json::Value written, const json::Object& extra) {
  // The object is moved out of the by-value parameter. A written form that is no object counts as
  // empty, and the extras then make up the whole result.
  json::Object o = written.is_object() ? std::move(*written.get_object()) : json::Object{};
  // On a clash the record's own value wins. "body" is passed over here and in left_over, so a body
  // the written form lacks is not carried as an extra key.
  for (const auto& [k, v] : extra)
    if (k != "body" && !o.contains(k)) o.push_back(k, v);
  return o;
}

// What of a whole form its record's written form leaves out.
json::Object left_over(const json::Object& whole, const json::Value& written) {
  // The reverse of joined: with a whole form of id, title and color and a written form of id and
  // title, only color is left over.
  json::Object extra;
  const json::Object* w = written.get_object();
  for (const auto& [k, v] : whole)
    if (k != "body" && (!w || !w->contains(k))) extra.push_back(k, v);
  return extra;
}

// Unknown keys of the file stay in the result beside the record's values, so a later render can
// put them back.
template <class T>
Whole item_whole(std::string_view id, std::string_view text, std::string_view path) {
  auto it = item_file::read<T>(id, text, path);
  if (!it) return std::unexpected(it.error());
  return joined(item_file::to_value(it->record), it->extra);
}

// The extra keys are not stored apart: they are found again by writing the record and taking what
// the whole form has beyond it. Without that step, keys the record does not know would vanish from
// the rendered file.
template <class T>
Result<std::string, std::string> item_text(const json::Object& whole) {
  auto rec = item_file::from_value<T>(json::Value(whole));
  if (!rec) return std::unexpected(rec.error());
  return item_file::render(*rec, left_over(whole, item_file::to_value(*rec)));
}

Whole task_whole(std::string_view id, std::string_view text, std::string_view path) {
  // No default time: a file without its times is carried as its own text.
  auto p = task_file::parse(id, text, "");
  if (!p) return std::unexpected(item_file::does_not_parse(path, p.error().line, p.error().reason));
  // An empty time stands for no time, so it is cleared before the value form is made.
  if (p->task.updated_at && p->task.updated_at->empty()) p->task.updated_at.reset();
  return joined(v2_tasks::to_value(p->task), p->extra);
}

Result<std::string, std::string> task_text(const json::Object& whole) {
  auto t = v2_tasks::task_from_value(json::Value(whole));
  if (!t) return std::unexpected(t.error());
  return task_file::render(*t, left_over(whole, v2_tasks::to_value(*t)));
}

// Hides the item type behind two plain function pointers, so the code below handles each folder
// alike. The two must agree with each other: the export renders what it has read, and the import
// reads carried text back and compares.
struct Forms {
  Whole (*read)(std::string_view id, std::string_view text, std::string_view path);
  Result<std::string, std::string> (*render)(const json::Object& whole);
};

// The columns follow the members of ItemDoc. The labels do more than name a row: forms_of picks
// the item type by them, and "scope" and "brainstorm" switch on extra steps below.
const std::array<ItemDoc, 7> kDocs{{
    {"scope", "docs/scope", "cards", "scope.json", true, &pb::Bundle::scope},
    {"prd", "docs/prd", "sections", "prd.json", true, &pb::Bundle::prd},
    {"tasks", "tasks", "tasks", "tasks.json", true, &pb::Bundle::tasks},
    {"comments", "comments", "comments", "comments.json", true, &pb::Bundle::comments},
    {"attachments", "attachments", "attachments", "attachments.json", false, &pb::Bundle::attachments},
    {"brainstorm", "docs/brainstorm", "questions", "brainstorm.json", true, &pb::Bundle::brainstorm},
    {"handoffs", "handoffs", "items", ".rez/handoffs.json", false, &pb::Bundle::handoffs},
}};

// A label not named here is treated as hand-offs, so a new row in kDocs also needs its own branch.
Forms forms_of(const ItemDoc& d) {
  if (d.label == "scope") return {item_whole<item_file::ScopeCard>, item_text<item_file::ScopeCard>};
  if (d.label == "prd") return {item_whole<item_file::PrdSection>, item_text<item_file::PrdSection>};
  if (d.label == "tasks") return {task_whole, task_text};
  if (d.label == "comments") return {item_whole<item_file::Comment>, item_text<item_file::Comment>};
  if (d.label == "attachments") return {item_whole<item_file::Attachment>, item_text<item_file::Attachment>};
  if (d.label == "brainstorm")
    return {item_whole<item_file::BrainstormQuestion>, item_text<item_file::BrainstormQuestion>};
  return {item_whole<item_file::Handoff>, item_text<item_file::Handoff>};
}


// Without the dot, which is also how the extensions are kept and compared below.
std::string_view default_ext(const ItemDoc& d) { return d.markdown ? "md" : "json"; }

// The pointer leads into the object, so it must be used or copied before that object is changed or
// moved. A missing member and one that is not text both give null.
const std::string* text_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

std::optional<std::string> read_file_bytes(const fs::path& p) {
  // With O_NOFOLLOW the open itself fails when the path names a symbolic link, so no separate
  // check can be outrun by a change on disk.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      // What was read before an error is dropped, so a caller never takes part of a file for the
      // whole.
      if (n < 0) return std::nullopt;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::span<const ItemDoc> item_docs() { return kDocs; }

bool carried_by_item_doc(std::string_view rel, const ItemDoc& d) {
  // The length test comes before the index, which would otherwise run past the end for the bare
  // folder name. For "docs/scope", the path "docs/scope/a.md" passes, while "docs/scope",
  // "docs/scope/" and "docs/scopes/a.md" do not.
  if (!rel.starts_with(d.folder) || rel.size() <= d.folder.size() + 1 || rel[d.folder.size()] != '/') return false;
  return rel.substr(d.folder.size() + 1) != kDocFile;
}

// One file that does not fit makes the whole folder untyped. Leaving out just that file would lose
// it without a word.
std::optional<json::Value> typed_item_doc(const fs::path& project_folder, const ItemDoc& d) {
  const fs::path folder = project_folder / std::string(d.folder);
  std::error_code ec;
  // symlink_status does not follow links, so a folder that is itself a link gives no document,
  // like a missing one.
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) return std::nullopt;
  const Forms forms = forms_of(d);
  struct Read {
    std::string id;
    json::Object whole;
    std::string ext;
    std::string text;
  };
  std::vector<Read> read;
  std::set<std::string> ids;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // The document's own file travels as a file; what never travels
    // (editor swap files, a writer's staging file) is no item either.
    if (path.filename() == kDocFile || store::watch::is_ignored_name(path.filename().string())) continue;
    const std::string ext = path.extension().string();
    const bool known = d.markdown ? (ext == ".md" || ext == ".mdx") : ext == ".json";
    // Subfolders, links and foreign extensions end the attempt here, since the document has no
    // place for them.
    if (!known || it->is_symlink(ec) || !it->is_regular_file(ec)) return std::nullopt;
    const std::string id = path.stem().string();
    // The id is the file name without its extension, so a.md and a.mdx would both be item a. A
    // document holds an id once, hence no typed form.
    if (!store::is_valid_id(id) || !ids.insert(id).second) return std::nullopt;
    auto text = read_file_bytes(path);
    // The text may have to travel inside a JSON string, which cannot hold bytes that are not valid
    // UTF-8.
    if (!text || !text::valid_utf8(*text)) return std::nullopt;
    auto whole = forms.read(id, *text, path.string());
    // An item with a "file" key of its own would clash with the member added below, and the import
    // would mistake it for the carrier.
    if (!whole || whole->contains(kItemFileKey)) return std::nullopt;
    read.push_back(Read{id, std::move(*whole), ext.substr(1), std::move(*text)});
  }
  // The loop also ends on a listing error. Without this check a folder read halfway would pass for
  // a complete one.
  if (ec) return std::nullopt;
  // Directory order is arbitrary. Sorting with the comparison the import uses means an exported
  // list arrives in order and needs no new ranks.
  std::sort(read.begin(), read.end(),
            [](const Read& a, const Read& b) { return v2_project::item_less(a.id, a.whole, b.id, b.whole); });
  json::Array list;
  list.reserve(read.size());
  for (auto& r : read) {
    json::Object file;
    if (r.ext != default_ext(d)) file.push_back("ext", r.ext);
    // The file's own text is added only when rendering fails or gives other bytes. This has to
    // happen before the whole form is moved into the list entry.
    if (auto again = forms.render(r.whole); !again || *again != r.text) file.push_back("text", std::move(r.text));
    json::Object item = std::move(r.whole);
    if (!file.empty()) item.push_back(std::string(kItemFileKey), std::move(file));
    list.emplace_back(std::move(item));
  }
  json::Object doc;
  doc.push_back(std::string(d.list), std::move(list));
  // A constant: item_doc_files does not read it back.
  doc.push_back("next", std::uint64_t{0});
  if (d.label == "scope") {
    // Stays false unless the folder's own file parses to an object with a boolean true under
    // "seeded"; a missing or broken file does not spoil the document.
    bool seeded = false;
    if (auto text = read_file_bytes(folder / std::string(kDocFile)))
      if (auto v = json::parse(*text); v && v->is_object())
        if (const json::Value* s = v->find("seeded"); s && s->is_bool()) seeded = s->as_bool();
    doc.push_back("seeded", json::Value(seeded));
  }
  return json::Value(std::move(doc));
}

// Works in passes over the gathered entries: check, brainstorm statuses, order, then text. A null
// document or one without its list is no error and yields no item files.
Result<ItemFiles> item_doc_files(const ItemDoc& d, const json::Value& doc, std::vector<std::string>& warnings,
                                 const std::optional<std::vector<std::string>>& rounds) {
  const std::string label(d.label);
  const auto refused = [&](const std::string& why) { return fail(label + ": " + why); };
  ItemFiles out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return refused("not an object");
  const Forms forms = forms_of(d);
  // When a pass changes the values in whole, it must also reset text. The carried text would still
  // say the old values, and the comparison in the last pass would refuse the entry.
  struct Given {
    std::string id;
    json::Object whole;
    std::string ext;
    std::optional<std::string> text;
  };
  std::vector<Given> given;
  std::set<std::string> ids;
  if (const json::Value* list = doc.find(d.list)) {
    if (!list->is_array()) return refused("\"" + std::string(d.list) + "\" is not a list");
    for (const auto& entry : list->as_array()) {
      if (!entry.is_object()) return refused("an entry of \"" + std::string(d.list) + "\" is not an object");
      Given g;
      g.whole = entry.as_object();
      g.ext = std::string(default_ext(d));
      if (const json::Value* f = g.whole.find(kItemFileKey)) {
        const json::Value* e = f->find("ext");
        const json::Value* t = f->find("text");
        if (!f->is_object() || (e && !e->is_string()) || (t && !t->is_string()))
          return refused("an entry's file is not an object of texts \"ext\" and \"text\"");
        if (e) g.ext = e->as_string();
        // The extension becomes part of the path written at the end, so only the folder's default
        // passes, plus mdx for Markdown folders.
        if (g.ext != default_ext(d) && !(d.markdown && g.ext == "mdx"))
          return refused("an entry's file is not ." + std::string(default_ext(d)) + (d.markdown ? " or .mdx" : "") +
                         ": ." + g.ext);
        if (t) g.text = t->as_string();
        // The member belongs to the bundle, not to the item. Left in place, it would be rendered
        // as an extra key and would break the comparison with the carried text.
        g.whole.erase(kItemFileKey);
      }
      const std::string* id = text_member(g.whole, "id");
      if (!id) return refused("an entry has no text \"id\"");
      g.id = *id;
      if (!store::is_valid_id(g.id)) return refused("'" + g.id + "' is not an id");
      // Two entries with one id would claim the same path, or give one item both an .md and an
      // .mdx file.
      if (!ids.insert(g.id).second) return refused("the entry " + g.id + " is given twice");
      given.push_back(std::move(g));
    }
  }
  // Brainstorm questions keep to the three statuses; a round the question
  // bank does not declare is kept, with a warning.
  if (d.label == "brainstorm")
    for (auto& g : given) {
      const std::string* title_of = text_member(g.whole, "title");
      const std::string title = title_of ? *title_of : std::string();
      const std::string* status = text_member(g.whole, "status");
      if (!status || (*status != "open" && *status != "resolved" && *status != "deferred")) {
        // The warning is built before the status is set, because the pointer leads into the value
        // about to be replaced. A missing status is reported as ''.
        warnings.push_back("brainstorm question '" + title + "' had status '" + (status ? *status : std::string()) +
                           "' — imported as open");
        g.whole.set("status", json::Value("open"));
        g.text.reset();
      }
      const std::string* round_of = text_member(g.whole, "round");
      const std::string round = round_of ? *round_of : std::string();
      // Without known rounds the check is skipped. A question with no round is looked up as the
      // empty text, and its values are left alone either way.
      if (rounds && std::find(rounds->begin(), rounds->end(), round) == rounds->end())
        warnings.push_back("brainstorm question '" + title + "' is in round '" + round +
                           "', which the question bank does not declare — it will show as an unfiled round");
    }
  // A list in another order than its files would read in gets ranks that
  // keep it (an item whose rank changes is written anew).
  const auto before = [](const Given& a, const Given& b) { return v2_project::item_less(a.id, a.whole, b.id, b.whole); };
  // A list already in reading order keeps its ranks, and with them the carried texts.
  if (!std::is_sorted(given.begin(), given.end(), before)) {
    std::vector<std::optional<std::string>> current;
    // An entry without a valid rank goes in as none, and positions match those in given, so the
    // result can be compared index by index.
    for (const auto& g : given) {
      auto r = v2_project::valid_rank(g.whole);
      current.push_back(r ? std::optional<std::string>(std::string(*r)) : std::nullopt);
    }
    auto ranks = order::assign_ranks(current);
    if (!ranks) return refused(ranks.error());
    for (std::size_t i = 0; i < given.size(); ++i)
      if (current[i] != (*ranks)[i]) {
        given[i].whole.set("rank", json::Value((*ranks)[i]));
        given[i].text.reset();
      }
  }
  for (auto& g : given) {
    const std::string path = std::string(d.folder) + "/" + g.id + "." + g.ext;
    // Rendered even when the entry brings its own text, so values the record does not accept are
    // refused in both cases.
    auto text = forms.render(g.whole);
    if (!text) return refused("the entry " + g.id + ": " + text.error());
    if (g.text) {
      auto own = forms.read(g.id, *g.text, path);
      if (!own) return refused(own.error());
      // Carried text is used only if it reads back to exactly the entry's values; otherwise the
      // bundle would show one thing and the project would get another.
      if (*own != g.whole) return refused("the file of the entry " + g.id + " says other than the entry's values");
      text = std::move(*g.text);
    }
    out.files.emplace_back(path, std::move(*text));
  }
  // Only a true flag needs a file, since the export reads a missing one as false.
  if (d.label == "scope")
    if (const json::Value* s = doc.find("seeded"); s && s->is_bool() && s->as_bool())
      out.optional_files.emplace_back(std::string(d.folder) + "/" + std::string(kDocFile),
                                      json::write_pretty(json::Value(json::Object{{"seeded", json::Value(true)}})) + "\n");
  return out;
}

}  // namespace rez::project_export
