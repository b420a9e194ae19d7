/*
 * Keeps the answers to a document's feedback spots in one JSON file per document and builds the
 * views the routes return. record_answer reads the document, finds the spot and checks the value
 * against its tag; then, under file_lock, it reads the answers, compares revisions, writes and
 * wakes the waits. answers_snapshot reads both files and joins them in build_snapshot. Two
 * counters run side by side: the file's rev, which the waits watch, and each answer's own rev,
 * which baseRev is compared with. move_answers carries the files along when a document or folder
 * is renamed.
 */
#include "artifacts/mdx_answers/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "artifacts/mdx_answers/wake.hpp"
#include "artifacts/page/page.hpp"
#include "base/filesys/filesys.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/state/state.hpp"
#include "project/project_store/handler_steps.hpp"
#include "repo/repofs/repofs.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::mdx_answers {

namespace {

// Every read-modify-write of an answers file in this process.
std::mutex& file_lock() {
  // Held from the read to the write in record_answer and across the moves in move_answers. Without
  // it two answers stored at once could start from the same content, and the later write would
  // drop the earlier answer. The mutex is not recursive, so helpers called under it, such as
  // write_answers, must not take it.
  static std::mutex mu;
  return mu;
}

// An answers file larger than this is not read (500 answers of at most
// 24000 bytes each stay well below it).
constexpr std::uint64_t kMaxAnswersFileBytes = 32u * 1024 * 1024;
// The search for answers a renamed document left behind reads this many
// answers files at most.
constexpr std::size_t kMovedFilesLooked = 200;

std::string shown(const AnswerTarget& t) { return target_text(t); }

// Puts the message first and then the extra members into the error's body, so a 409 can carry the
// current answer and an unknown spot the list of known ids.
api::Failure coded(std::uint16_t status, std::string code, std::string message, json::Object extra = {}) {
  json::Object more;
  more.push_back("message", std::move(message));
  for (auto& [k, v] : extra.members()) more.push_back(k, std::move(v));
  return api::Failure(api::error_with(status, std::move(code), json::Value(std::move(more))));
}

// A link, or something that cannot be looked at, on the way to the file.
Status no_link(const fs::path& p) {
  // lstat looks at the link itself; stat would follow it and never report one.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};  // not there yet: made as a folder or file
  if (S_ISLNK(st.st_mode)) return fail(p.string() + " is a link: the answers are not kept through one");
  return {};
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// An entry that is no object, lacks the value key or does not decode gives nullopt, and
// read_answers leaves out that entry alone, so one broken entry does not hide the others.
std::optional<Answer> answer_of(const json::Value& v) {
  const json::Object* o = v.get_object();
  if (!o) return std::nullopt;
  const json::Value* value = o->find("value");
  if (!value) return std::nullopt;  // null is a value; a missing key is not
  auto read = json::from_value<Answer>(v);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A text member: none when absent, null or blank; its refusal otherwise.
Result<std::optional<std::string>> text_field(const json::Object& value, std::string_view name, bool required,
                                              std::string_view kind) {
  const json::Value* v = value.find(name);
  if (!v || v->is_null()) {
    if (required) return fail("a " + std::string(kind) + " answer needs " + std::string(name));
    return std::optional<std::string>{};
  }
  if (!v->is_string()) return fail(std::string(name) + " must be a string");
  std::string_view trimmed = text::trim(v->as_string());
  if (trimmed.empty()) {
    if (required) return fail("a " + std::string(kind) + " answer needs " + std::string(name) + ": write something first");
    return std::optional<std::string>{};
  }
  // The limit counts characters of the trimmed text, not bytes. record_answer has already held the
  // whole value to 24000 bytes, so a text of two-byte letters meets that limit first, below 12000
  // letters.
  if (text::char_count(trimmed) > kMaxTextChars) return fail(std::string(name) + " may be at most 20000 characters");
  return std::optional<std::string>(std::string(trimmed));
}

// A missing list reads as empty, but a member of another type is refused. One bad item, empty or
// too long, refuses the whole list. Repeats are kept here; the callers run dedup on the ids only.
Result<std::vector<std::string>> list_field(const json::Object& value, std::string_view name, std::string_view kind) {
  const json::Value* v = value.find(name);
  if (!v) return std::vector<std::string>{};
  const json::Array* list = v->get_array();
  if (!list) return fail(std::string(name) + " of a " + std::string(kind) + " answer must be a list");
  std::vector<std::string> out;
  for (const auto& item : *list) {
    const std::string* s = item.get_string();
    if (!s || s->empty() || text::char_count(*s) > kMaxListItemChars)
      return fail(std::string(name) + " of a " + std::string(kind) + " answer must be a list of short strings");
    out.push_back(*s);
  }
  return out;
}

// Refuses a member the kind does not take and names the ones it does, so a misspelt optional
// member such as "notes" becomes an error instead of being silently lost.
Status check_fields(const json::Object& value, std::initializer_list<std::string_view> allowed, std::string_view kind) {
  for (const auto& [name, _] : value.members())
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      std::string list;
      for (std::string_view a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
      return fail("'" + name + "' is not a field of a " + std::string(kind) + " answer (it takes: " + list + ")");
    }
  return {};
}

// Keeps the first of each id in the order sent: b, a, b gives b, a. The set holds its own copy, so
// moving the id out afterwards does not disturb it.
std::vector<std::string> dedup(std::vector<std::string> ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& id : ids)
    if (seen.insert(id).second) out.push_back(std::move(id));
  return out;
}

json::Array strings(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.push_back(s);
  return a;
}

std::vector<std::string> option_ids(const std::vector<SpotOption>& options) {
  std::vector<std::string> ids;
  for (const auto& o : options) ids.push_back(o.id);
  return ids;
}

// The pointer goes into the given list, so it is good only while that list stands unchanged;
// nullptr means no option has the id.
const SpotOption* option_by_id(const std::vector<SpotOption>& options, std::string_view id) {
  for (const auto& o : options)
    if (o.id == id) return &o;
  return nullptr;
}

// A stored number as a summary writes it: the text of a string, else its JSON.
std::string number_words(const json::Value* v) {
  if (!v) return "";
  if (const std::string* s = v->get_string()) return *s;
  return json::write(*v);
}

std::string text_member(const json::Value& value, std::string_view name) {
  const json::Value* v = value.find(name);
  const std::string* s = v ? v->get_string() : nullptr;
  return s ? *s : std::string();
}

// Entries that are empty or no strings are left out, so the Checklist count in summary covers only
// the labels that remain.
std::vector<std::string> label_member(const json::Value& value) {
  std::vector<std::string> out;
  const json::Value* v = value.find("labels");
  if (const json::Array* a = v ? v->get_array() : nullptr)
    for (const auto& item : *a)
      if (const std::string* s = item.get_string(); s && !s->empty()) out.push_back(*s);
  return out;
}

const char* const kDash = " \u2014 ";

}  // namespace

// The reference points into target itself, so the target must outlive every use of the text.
const std::string& target_text(const AnswerTarget& target) {
  if (const auto* p = std::get_if<PathTarget>(&target)) return p->path;
  return std::get<ArtifactTarget>(target).id;
}

const json::Record<Answer>& Answer::json_record() {
  // These names are also the names on disk, since answers_text writes each answer through its
  // record; a renamed field would no longer match the files already saved.
  static const auto r = json::record<Answer>("Answer", json::field("spotId", &Answer::spot_id),
                                             json::field("kind", &Answer::kind), json::field("value", &Answer::value),
                                             json::field("by", &Answer::by), json::field("at", &Answer::at),
                                             json::field("rev", &Answer::rev));
  return r;
}

api::Failure bad_request(std::string sentence) { return api::error_body(400, std::move(sentence)); }
api::Failure error_reply(std::uint16_t status, std::string sentence) {
  return api::error_body(status, std::move(sentence));
}

Result<fs::path> answers_dir(const fs::path& root, std::string_view project) {
  auto dir = project::project_dir(root, project);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / ".rez" / "mdx-answers";
}

// Maps a document to its answers file: docs/a.mdx goes to .rez/mdx-answers/docs/a.mdx.json in the
// project's folder, and artifact ID to artifacts/ID.answers.json. way collects each step below the
// project's folder, the file included, and none of them may be a link, or the answers could land
// somewhere else.
Result<fs::path> answers_path(const fs::path& root, std::string_view project, const AnswerTarget& target) {
  auto folder = project::project_dir(root, project);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::vector<fs::path> way;
  fs::path file;
  if (const auto* p = std::get_if<PathTarget>(&target)) {
    // Joined from the normalised relative path alone, one segment at a
    // time; a segment that could leave the folder is refused again here.
    fs::path at = *folder / ".rez";
    way.push_back(at);
    at /= "mdx-answers";
    way.push_back(at);
    std::string_view rest = p->path;
    const std::string refused = "'" + p->path + "' is not a path inside the project";
    if (rest.empty()) return fail(refused);
    // For docs/a.mdx the first turn adds the folder docs to way, and the second finds no slash and
    // ends with a.mdx.json. An empty segment, as in a//b or after a trailing slash, is refused
    // just as ".." is.
    while (true) {
      const std::size_t slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
          seg.find('\0') != std::string_view::npos)
        return fail(refused);
      if (slash == std::string_view::npos) {
        at /= std::string(seg) + ".json";
        break;
      }
      at /= std::string(seg);
      way.push_back(at);
      rest.remove_prefix(slash + 1);
    }
    file = at;
  } else {
    const auto& id = std::get<ArtifactTarget>(target).id;
    if (auto ok = artifacts::check_id(id); !ok) return std::unexpected(std::move(ok.error()));
    way.push_back(*folder / "artifacts");
    file = *folder / "artifacts" / (id + ".answers.json");
  }
  way.push_back(file);
  // Goes from the top down, so the error names the first link on the way; a step that does not
  // exist yet passes, because the write makes it.
  for (const auto& step : way)
    if (auto ok = no_link(step); !ok) return std::unexpected(std::move(ok.error()));
  return file;
}

Result<AnswersFile> read_answers(const fs::path& file) {
  auto read = filesys::read_regular(file, kMaxAnswersFileBytes, true);
  if (!read.bytes) {
    // No file yet is the normal state before the first answer and gives an empty AnswersFile.
    // Other read failures must stay errors: taken as empty, they would let the next write replace
    // the saved answers.
    if (read.error == ENOENT) return AnswersFile{};
    return fail("read " + file.string() + ": " + filesys::os_error(read.error));
  }
  auto parsed = json::parse(*read.bytes);
  if (!parsed) return fail(file.string() + ": " + parsed.error().text());
  AnswersFile out;
  const json::Object* doc = parsed->get_object();
  if (!doc) return out;
  // The parsed number may be of the signed or the unsigned kind, and both are taken when not
  // negative; anything else leaves rev at its starting value.
  if (const json::Value* rev = doc->find("rev"); rev && rev->kind() == json::Kind::Uint)
    out.rev = rev->as_uint();
  else if (rev && rev->kind() == json::Kind::Int && rev->as_int() >= 0)
    out.rev = static_cast<std::uint64_t>(rev->as_int());
  if (const json::Value* spots = doc->find("spots"); spots && spots->is_object())
    for (const auto& [id, v] : spots->as_object().members())
      if (auto a = answer_of(v)) out.answers.insert_or_assign(id, std::move(*a));
  return out;
}

std::string answers_text(const AnswerTarget& target, const AnswersFile& answers) {
  json::Object doc;
  doc.push_back("format", std::string(kFormat));
  doc.push_back("rev", answers.rev);
  json::Object spots;
  for (const auto& [id, a] : answers.answers) spots.push_back(id, json::to_value(a));
  doc.push_back("spots", std::move(spots));
  if (const auto* p = std::get_if<PathTarget>(&target))
    doc.push_back("path", p->path);
  else
    doc.push_back("artifact", std::get<ArtifactTarget>(target).id);
  // Trailing line breaks are taken off, so the text ends at the closing brace whatever
  // write_pretty appends.
  std::string text = json::write_pretty(json::Value(std::move(doc)));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Status write_answers(const fs::path& file, const AnswerTarget& target, const AnswersFile& answers) {
  return project::write_file_mkdirs(file, answers_text(target, answers));
}

// There are three outcomes: the text, an inner nullopt when the document cannot be read, and a
// failure when the project or its code folder cannot be resolved. record_answer turns nullopt into
// a 404, while a snapshot only sets fileExists to false, so the saved answers stay visible when
// their document is gone.
Result<std::optional<std::string>, api::Failure> read_mdx(const state::ControlPlaneState& st, std::string_view project,
                                                         const AnswerTarget& target) {
  using Out = Result<std::optional<std::string>, api::Failure>;
  fs::path file;
  if (const auto* a = std::get_if<ArtifactTarget>(&target)) {
    auto folder = project::project_dir(st.root, project);
    if (!folder) return Out(std::unexpect, bad_request(folder.error().message));
    file = *folder / "artifacts" / (a->id + ".mdx");
  } else {
    auto p = api::project_or_error(st.root, project);
    if (!p) return Out(std::unexpect, api::error_body(p.error().status, std::move(p.error().message)));
    auto code = repofs::resolve_root(st.root, *p, st.worktrees.get());
    if (!code) return Out(std::unexpect, bad_request(code.error().message));
    // A path that confine refuses is reported like a document that cannot be read, not as an error
    // of its own.
    auto inside = repofs::confine(*code, std::get<PathTarget>(target).path);
    if (!inside) return std::optional<std::string>{};
    file = *inside;
  }
  auto read = filesys::read_regular(file, kMaxDocumentBytes, false);
  if (!read.bytes) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*read.bytes));
}

// Builds a new object from the members a kind knows instead of storing what was sent; where the
// tag states options or a maximum, those win over the caller's. A kind that no branch matches
// would come out as an empty object, so a new entry in kSpotKinds needs a branch here and in
// summary.
Result<json::Object> checked_value(const Spot& spot, const json::Object& value) {
  const std::string& kind = spot.kind;
  json::Object out;
  if (kind == "Ask" || kind == "Comment") {
    if (auto ok = check_fields(value, {"text"}, kind); !ok) return std::unexpected(ok.error());
    auto t = text_field(value, "text", true, kind);
    if (!t) return std::unexpected(t.error());
    out.push_back("text", **t);
  } else if (kind == "Choice") {
    if (auto ok = check_fields(value, {"optionIds", "labels", "text"}, kind); !ok) return std::unexpected(ok.error());
    auto ids = list_field(value, "optionIds", kind);
    if (!ids) return std::unexpected(ids.error());
    // Repeats go first, so one id sent twice counts as one choice and passes on a Choice that is
    // not multi.
    std::vector<std::string> chosen = dedup(std::move(*ids));
    auto t = text_field(value, "text", false, kind);
    if (!t) return std::unexpected(t.error());
    if (chosen.empty() && !*t) return fail("choose an option or write an answer first");
    auto labels = list_field(value, "labels", kind);
    if (!labels) return std::unexpected(labels.error());
    if (chosen.size() > 1 && !spot.multi) return fail("this Choice takes one option (it is not multi)");
    std::vector<std::string> stored_labels = *labels;
    // Without options on the spot there is nothing to compare with: any ids pass and the labels
    // sent are kept. With options, unknown ids are refused and the document's own labels replace
    // the ones sent.
    if (spot.options) {
      for (const auto& id : chosen)
        if (!option_by_id(*spot.options, id))
          return fail("'" + id + "' is not an option of this Choice (it has: " + joined(option_ids(*spot.options), ", ") + ")");
      // With an empty option list, words are the only possible answer, so allowFree is asked for
      // only when there is something to choose.
      if (!spot.options->empty() && *t && !spot.allow_free)
        return fail("this Choice takes no words of the person's own (it is not allowFree)");
      stored_labels.clear();
      for (const auto& id : chosen) stored_labels.push_back(option_by_id(*spot.options, id)->label);
    }
    // Ids and labels are stored as pairs, so a label list of another length gives way to the ids:
    // optionIds a, b with the single label A stores a, b as labels.
    if (stored_labels.size() != chosen.size()) stored_labels = chosen;
    out.push_back("optionIds", strings(chosen));
    out.push_back("labels", strings(stored_labels));
    if (*t) out.push_back("text", **t);
  } else if (kind == "Confirm") {
    if (auto ok = check_fields(value, {"confirmed"}, kind); !ok) return std::unexpected(ok.error());
    const json::Value* c = value.find("confirmed");
    if (!c || !c->is_bool()) return fail("a Confirm answer needs confirmed: true or false");
    out.push_back("confirmed", c->as_bool());
  } else if (kind == "Rating") {
    if (auto ok = check_fields(value, {"rating", "max"}, kind); !ok) return std::unexpected(ok.error());
    // A Rating without max runs from 1 to 5, so 0 and 6 are refused. The top stored beside the
    // rating comes from the tag; a max the caller sends is accepted as a member but not used.
    const std::uint64_t top = spot.max.value_or(5);
    const json::Value* r = value.find("rating");
    std::uint64_t n = 0;
    const bool whole = r && r->is_integer() && r->get_u64(n);
    if (!whole || n < 1 || n > top) return fail("rating must be a whole number from 1 to " + std::to_string(top));
    out.push_back("rating", n);
    out.push_back("max", top);
  } else if (kind == "Approve") {
    if (auto ok = check_fields(value, {"approved", "note"}, kind); !ok) return std::unexpected(ok.error());
    const json::Value* a = value.find("approved");
    if (!a || !a->is_bool()) return fail("an Approve answer needs approved: true or false");
    auto note = text_field(value, "note", false, kind);
    if (!note) return std::unexpected(note.error());
    // A note of blanks arrives here as none, because text_field trims it, so asking for changes
    // takes real words; an approval may go without a note.
    if (!a->as_bool() && !*note) return fail("asking for changes needs a note that says which");
    out.push_back("approved", a->as_bool());
    if (*note) out.push_back("note", **note);
  } else if (kind == "Checklist") {
    if (auto ok = check_fields(value, {"checked", "labels", "total"}, kind); !ok) return std::unexpected(ok.error());
    auto ids = list_field(value, "checked", kind);
    if (!ids) return std::unexpected(ids.error());
    std::vector<std::string> checked = dedup(std::move(*ids));
    auto labels = list_field(value, "labels", kind);
    if (!labels) return std::unexpected(labels.error());
    // Matters only for a spot without options: the total sent if it is a usable whole number, else
    // the count of checked ids. With options it is replaced by the number of items.
    std::uint64_t total = checked.size();
    if (const json::Value* t = value.find("total"); t && t->is_integer()) {
      std::uint64_t n = 0;
      if (t->get_u64(n)) total = n;
    }
    std::vector<std::string> stored_labels = *labels;
    if (spot.options) {
      for (const auto& id : checked)
        if (!option_by_id(*spot.options, id))
          return fail("'" + id + "' is not an item of this Checklist (it has: " + joined(option_ids(*spot.options), ", ") + ")");
      // The loop goes through the document's items, not the ids sent, so the stored order is the
      // document's: items a, b, c with c, a, c checked are stored as a, c with total 3.
      std::set<std::string> set(checked.begin(), checked.end());
      checked.clear();
      stored_labels.clear();
      for (const auto& o : *spot.options)
        if (set.contains(o.id)) {
          checked.push_back(o.id);
          stored_labels.push_back(o.label);
        }
      total = spot.options->size();
    }
    if (stored_labels.size() != checked.size()) stored_labels = checked;
    out.push_back("checked", strings(checked));
    out.push_back("labels", strings(stored_labels));
    out.push_back("total", total);
  }
  return out;
}

// The order of the checks decides which refusal a caller sees: bad id, unreadable document,
// unknown spot, wrong kind, bad value, then stale revision. The document is read afresh, so an
// answer to a spot that has since been deleted is refused even if the window still shows it.
Result<json::Object, api::Failure> record_answer(const state::ControlPlaneState& st, std::string_view project,
                                                 const AnswerTarget& target, std::string_view spot_id,
                                                 const std::optional<std::string>& claimed_kind,
                                                 const json::Value& value, std::uint64_t base_rev,
                                                 std::string_view by) {
  using Out = Result<json::Object, api::Failure>;
  const std::string sid(spot_id);
  if (!is_spot_id(sid)) return Out(std::unexpect, bad_request("'" + sid + "' is not a spot id"));
  auto text = read_mdx(st, project, target);
  if (!text) return Out(std::unexpect, std::move(text.error()));
  // Stays unset both when the file could not be read and when spots_of_text gives nullopt; both
  // end in the same 404.
  std::optional<std::vector<Spot>> spots;
  if (*text) spots = spots_of_text(**text);
  if (!spots)
    return Out(std::unexpect, coded(404, "file_not_found",
                                    shown(target) + " could not be read, so there is no spot to answer"));
  const Spot* spot = nullptr;
  // When an id is repeated, the first spot with it counts, which matches first_of_each_id in the
  // views.
  for (const auto& s : *spots)
    if (s.id == sid) {
      spot = &s;
      break;
    }
  if (!spot) {
    std::vector<std::string> ids;
    for (const auto& s : *spots) ids.push_back(s.id);
    json::Object extra;
    extra.push_back("spots", strings(ids));
    return Out(std::unexpect, coded(404, "unknown_spot",
                                    shown(target) + " has no spot '" + sid + "' (it has: " +
                                        (ids.empty() ? std::string("none") : joined(ids, ", ")) + ")",
                                    std::move(extra)));
  }
  if (claimed_kind && *claimed_kind != spot->kind)
    return Out(std::unexpect,
               bad_request("'" + sid + "' is a " + spot->kind + " in the file, not a " + *claimed_kind));
  const json::Object* object = value.get_object();
  if (!object) return Out(std::unexpect, bad_request("the answer to a " + spot->kind + " must be an object"));
  if (json::written_size(value) > kMaxValueBytes)
    return Out(std::unexpect, bad_request("an answer may be at most 24000 bytes"));
  auto stored = checked_value(*spot, *object);
  if (!stored) return Out(std::unexpect, bad_request(stored.error().message));
  auto file = answers_path(st.root, project, target);
  if (!file) return Out(std::unexpect, bad_request(file.error().message));

  // Taken only now, with the document parsed and the value checked, so a slow read of one document
  // does not hold up answers to others. From here to the write, no other call in this process may
  // change the file.
  std::lock_guard lk(file_lock());
  auto answers = read_answers(*file);
  if (!answers) return Out(std::unexpect, bad_request(answers.error().message));
  auto old = answers->answers.find(sid);
  // A spot without an answer counts as revision 0, so a first answer sends baseRev 0. If two
  // windows both saw revision 3, the first to send is stored as 4, and the second, still sending
  // 3, gets the 409 with the current answer.
  const std::uint64_t current = old == answers->answers.end() ? 0 : old->second.rev;
  if (base_rev != current) {
    json::Object extra;
    extra.push_back("current", old == answers->answers.end() ? json::Value(nullptr) : json::to_value(old->second));
    extra.push_back("rev", answers->rev);
    return Out(std::unexpect, coded(409, "stale",
                                    "'" + sid + "' was answered again since you saw it (rev " +
                                        std::to_string(current) + ", you sent baseRev " + std::to_string(base_rev) +
                                        ")",
                                    std::move(extra)));
  }
  // Only a new id counts against the limit; in a full file, an answer already there can still be
  // replaced.
  if (old == answers->answers.end() && answers->answers.size() >= kMaxAnswers)
    return Out(std::unexpect, bad_request("a file keeps at most 500 answers"));
  Answer answer{sid, spot->kind, json::Value(std::move(*stored)), std::string(by), time::now_rfc3339(), base_rev + 1};
  answers->answers.insert_or_assign(sid, answer);
  // The file's counter goes up whichever spot was answered: from an empty file, first answers to
  // two spots bring it to 2 while each answer has revision 1.
  answers->rev += 1;
  if (auto ok = write_answers(*file, target, *answers); !ok) return Out(std::unexpect, bad_request(ok.error().message));
  // Comes after the write and uses the same path text the wait subscribed with. Sent earlier, it
  // could wake a wait that reads the old revision and goes back to sleep.
  wake_waiters(file->string());
  json::Object out;
  out.push_back("answer", json::to_value(answer));
  out.push_back("rev", answers->rev);
  return out;
}

bool is_waiting(const Spot& spot, const AnswersFile& answers) {
  return !spot.optional && !answers.answers.contains(spot.id);
}

// Applies the rule of is_waiting to a bare map and also leaves out the ids in skip; the two
// conditions have to stay alike. Repeated ids are not removed here, so a caller who wants each
// once passes the result of first_of_each_id.
json::Array open_blocks(const std::vector<Spot>& spots, const std::set<std::string, std::less<>>& skip,
                        const std::map<std::string, Answer>& answers) {
  json::Array out;
  for (const Spot& s : spots)
    if (!skip.contains(s.id) && !s.optional && !answers.contains(s.id)) out.push_back(waiting_spot_json(s));
  return out;
}

// Works from the stored value alone, so an answer whose spot has left the document still gets its
// words. Missing members do not fail. A Checklist with labels A and C and total 3 reads "2 of 3:
// A, C".
std::string summary(std::string_view kind, const json::Value& value) {
  if (kind == "Ask" || kind == "Comment") return text_member(value, "text");
  if (kind == "Choice") {
    std::vector<std::string> parts;
    if (auto labels = joined(label_member(value), ", "); !labels.empty()) parts.push_back(labels);
    if (auto t = text_member(value, "text"); !t.empty()) parts.push_back(t);
    return joined(parts, kDash);
  }
  if (kind == "Confirm") {
    const json::Value* c = value.find("confirmed");
    return c && c->is_bool() && c->as_bool() ? "Yes" : "No";
  }
  if (kind == "Rating") return number_words(value.find("rating")) + " of " + number_words(value.find("max"));
  if (kind == "Approve") {
    const json::Value* a = value.find("approved");
    std::string out = a && a->is_bool() && a->as_bool() ? "Approved" : "Changes requested";
    if (auto note = text_member(value, "note"); !note.empty()) out += kDash + note;
    return out;
  }
  if (kind == "Checklist") {
    auto labels = label_member(value);
    std::string out = std::to_string(labels.size()) + " of " + number_words(value.find("total"));
    if (!labels.empty()) out += ": " + joined(labels, ", ");
    return out;
  }
  return "";
}

// Joins spots and answers by id without touching a file. Unset spots mean that the document could
// not be read: the spot list is then empty, and the note says that spots and orphans are not
// known.
json::Object build_snapshot(const AnswerTarget& target, const AnswersFile& answers,
                            const std::optional<std::vector<Spot>>& spots) {
  const bool read = spots.has_value();
  const std::vector<Spot> firsts = read ? first_of_each_id(*spots) : std::vector<Spot>{};
  std::set<std::string> ids;
  for (const auto& s : firsts) ids.insert(s.id);
  json::Object o;
  const auto* path = std::get_if<PathTarget>(&target);
  o.push_back("path", path ? json::Value(path->path) : json::Value(nullptr));
  o.push_back("artifact", path ? json::Value(nullptr) : json::Value(std::get<ArtifactTarget>(target).id));
  o.push_back("fileExists", read);
  o.push_back("rev", answers.rev);
  json::Array spot_rows;
  for (const auto& s : firsts) spot_rows.push_back(field_view(s, answers.answers.contains(s.id)));
  o.push_back("spots", std::move(spot_rows));
  auto row = [&](const Answer& a) {
    json::Object r;
    r.push_back("spotId", a.spot_id);
    r.push_back("kind", a.kind);
    r.push_back("value", a.value);
    r.push_back("summary", summary(a.kind, a.value));
    r.push_back("by", a.by);
    r.push_back("at", a.at);
    r.push_back("rev", a.rev);
    // Without the document no answer can be called orphaned, so the flag stays false and the count
    // below is 0, although every answer then lands in others.
    r.push_back("orphaned", read && !ids.contains(a.spot_id));
    return json::Value(std::move(r));
  };
  json::Array rows;
  // Answers to spots in the document come first, in document order; the rest follow by time.
  for (const auto& s : firsts)
    if (auto it = answers.answers.find(s.id); it != answers.answers.end()) rows.push_back(row(it->second));
  std::vector<const Answer*> others;
  for (const auto& [id, a] : answers.answers)
    if (!ids.contains(id)) others.push_back(&a);
  // The times are compared as text, which gives the order in time only while they are all written
  // in the same form and zone. The id breaks ties.
  std::stable_sort(others.begin(), others.end(), [](const Answer* a, const Answer* b) {
    return a->at != b->at ? a->at < b->at : a->spot_id < b->spot_id;
  });
  for (const Answer* a : others) rows.push_back(row(*a));
  o.push_back("answers", std::move(rows));
  json::Array waiting;
  for (const auto& s : firsts)
    if (is_waiting(s, answers)) waiting.push_back(s.id);
  const std::uint64_t orphaned = read ? others.size() : 0;
  o.push_back("unanswered", static_cast<std::uint64_t>(waiting.size()));
  const bool pending = !waiting.empty();
  o.push_back("waiting", std::move(waiting));
  // Orphaned answers are taken off: 5 saved answers, 2 of them to spots no longer in the document,
  // give answered 3.
  o.push_back("answered", static_cast<std::uint64_t>(answers.answers.size() - orphaned));
  o.push_back("orphaned", orphaned);
  o.push_back("status", pending ? "pending" : "complete");
  if (!read)
    o.push_back("note", shown(target) +
                            " could not be read, so which spots it holds, and which answers are orphaned, is not known");
  return o;
}

Result<json::Object, api::Failure> answers_snapshot(const state::ControlPlaneState& st, std::string_view project,
                                                    const AnswerTarget& target, bool look_for_moved) {
  using Out = Result<json::Object, api::Failure>;
  auto file = answers_path(st.root, project, target);
  if (!file) return Out(std::unexpect, bad_request(file.error().message));
  auto answers = read_answers(*file);
  if (!answers) return Out(std::unexpect, bad_request(answers.error().message));
  auto text = read_mdx(st, project, target);
  if (!text) return Out(std::unexpect, std::move(text.error()));
  std::optional<std::vector<Spot>> spots;
  if (*text) spots = spots_of_text(**text);
  json::Object snap = build_snapshot(target, *answers, spots);
  const auto* path = std::get_if<PathTarget>(&target);
  // The folder search runs only when asked for, on a path target whose document was read and which
  // has no saved answer at all; a single answer of its own is enough to skip it.
  if (!look_for_moved || !path || !spots || !answers->answers.empty()) return snap;
  json::Array candidates = moved_candidates(st, project, *path, *spots);
  if (candidates.empty()) return snap;
  std::vector<std::string> paths;
  // moved_candidates puts a string path into each entry, so find gives a value here, and the list
  // is not empty, so paths.front() below is valid.
  for (const auto& c : candidates) paths.push_back(c.find("path")->as_string());
  const std::size_t ids = first_of_each_id(*spots).size();
  snap.set("note", "no answers are saved for " + path->path + ", but answers for " + joined(paths, ", ") +
                       " are saved under the id" + (ids == 1 ? "" : "s") +
                       " of this file's spots, and that file is no longer there. If it was renamed outside REZ the "
                       "answers were not moved; rename it in REZ, or move <project>/.rez/mdx-answers/" +
                       paths.front() + ".json to " + path->path + ".json");
  snap.push_back("movedFrom", std::move(candidates));
  return snap;
}

// Finds answers files whose document is gone and which share at least one spot id with this
// document. It only gives a hint: a failure makes the list empty or shorter, and nothing is moved.
json::Array moved_candidates(const state::ControlPlaneState& st, std::string_view project, const PathTarget& target,
                             const std::vector<Spot>& spots) {
  json::Array out;
  auto dir = answers_dir(st.root, project);
  if (!dir) return out;
  auto p = api::project_or_error(st.root, project);
  if (!p) return out;
  auto code = repofs::resolve_root(st.root, *p, st.worktrees.get());
  if (!code) return out;
  std::set<std::string> ids;
  for (const auto& s : spots) ids.insert(s.id);
  std::vector<std::pair<std::string, json::Object>> found;
  std::size_t files = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_symlink(sec) || !it->is_regular_file(sec)) continue;
    std::string rel = it->path().lexically_relative(*dir).generic_string();
    if (!rel.ends_with(".json")) continue;
    // Counted before the file is judged, so the 201st JSON file ends the walk whether or not
    // earlier ones matched.
    if (++files > kMovedFilesLooked) break;
    // Cuts the 5 characters of ".json", the reverse of answers_path: docs/a.mdx.json belongs to
    // docs/a.mdx.
    std::string doc = rel.substr(0, rel.size() - 5);
    // symlink_status sees the link itself, so a document that is now a link with no target still
    // counts as being there.
    if (doc == target.path || fs::exists(fs::symlink_status(*code / doc, sec))) continue;
    auto read = read_answers(it->path());
    if (!read) continue;
    std::uint64_t shared = 0;
    for (const auto& [id, _] : read->answers)
      if (ids.contains(id)) ++shared;
    if (shared == 0) continue;
    json::Object c;
    c.push_back("path", doc);
    c.push_back("answers", static_cast<std::uint64_t>(read->answers.size()));
    c.push_back("sharedSpots", shared);
    found.emplace_back(std::move(doc), std::move(c));
  }
  // A directory walk has no fixed order; sorting by path keeps the reply, and the path the note
  // names first, the same from call to call.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [_, c] : found) out.push_back(std::move(c));
  return out;
}

// Rewrites each answers file below a renamed folder so that the path stored in it agrees with its
// new place; answers and revision are carried over. The path is taken relative to answers_root,
// not to folder, because a stored path starts at the project's root. A file that cannot be read is
// left as it is.
void repoint_moved_folder(const fs::path& folder, const fs::path& answers_root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_symlink(sec) || !it->is_regular_file(sec)) continue;
    const std::string rel = it->path().lexically_relative(answers_root).generic_string();
    // The name becomes a JSON string in the file, so one that is not valid UTF-8 is passed over.
    if (rel.empty() || !rel.ends_with(".json") || !text::valid_utf8(rel)) continue;
    auto read = read_answers(it->path());
    if (!read) continue;
    (void)write_answers(it->path(), PathTarget{rel.substr(0, rel.size() - 5)}, *read);
  }
}

// The caller does not say whether a file or a folder was renamed, so both are tried: the answers
// file of the path and the answers folder of the same name. Neither is moved onto something that
// already stands at the new place, and a failure is not reported.
void move_answers(const state::ControlPlaneState& st, std::string_view project, std::string_view old_path,
                  std::string_view new_path) {
  auto dir = answers_dir(st.root, project);
  if (!dir) return;
  // Evens out the spelling: backslashes become slashes and outer slashes go, so /docs\a.mdx/
  // becomes docs/a.mdx. An empty, "." or ".." segment gives nullopt, and then nothing is moved.
  auto tidy = [](std::string_view p) -> std::optional<std::string> {
    std::string s(p);
    std::replace(s.begin(), s.end(), '\\', '/');
    while (!s.empty() && s.front() == '/') s.erase(s.begin());
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.empty()) return std::nullopt;
    std::string_view rest = s;
    while (true) {
      const std::size_t slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    return s;
  };
  const auto from = tidy(old_path), to = tidy(new_path);
  if (!from || !to) return;
  // No link on the way to either place is followed.
  if (!answers_path(st.root, project, PathTarget{*from}) || !answers_path(st.root, project, PathTarget{*to})) return;
  std::lock_guard lk(file_lock());
  std::error_code ec;
  const fs::path old_file = *dir / (*from + ".json"), new_file = *dir / (*to + ".json");
  // Answers follow only to a name that ends in .mdx, in any letter case; renaming a.mdx to a.txt
  // leaves them at the old place.
  const bool to_mdx = to->size() >= 4 && text::ascii_lower(to->substr(to->size() - 4)) == ".mdx";
  if (fs::is_regular_file(fs::symlink_status(old_file, ec)) && !fs::exists(fs::symlink_status(new_file, ec)) &&
      to_mdx) {
    // rename needs the parent folder. A failure here is not looked at, because the rename then
    // fails and sets ec again.
    fs::create_directories(new_file.parent_path(), ec);
    fs::rename(old_file, new_file, ec);
    if (!ec)
      if (auto read = read_answers(new_file)) {
        // The raised revision lets a wait on the new path see a change, and the rewrite puts the
        // new path into the file.
        read->rev += 1;
        (void)write_answers(new_file, PathTarget{*to}, *read);
      }
  }
  const fs::path old_folder = *dir / *from, new_folder = *dir / *to;
  if (fs::is_directory(fs::symlink_status(old_folder, ec)) && !fs::exists(fs::symlink_status(new_folder, ec))) {
    fs::create_directories(new_folder.parent_path(), ec);
    fs::rename(old_folder, new_folder, ec);
    if (!ec) repoint_moved_folder(new_folder, *dir);
  }
  // Sent whether or not anything moved: a wait only reads again, so a needless wake costs one
  // read. The folder calls are for waits on documents below the renamed folder, whose keys are the
  // paths of their own files.
  wake_waiters(old_file.string());
  wake_waiters(new_file.string());
  wake_below(old_folder.string());
  wake_below(new_folder.string());
}

}  // namespace rez::mdx_answers

REZ_JSON_RECORD(rez::mdx_answers::Answer);
