/*
 * Checks, links, searches and shows the decision records of a project's adr collection. Writes
 * reach it through the hooks set by install_record_hooks: check_fields puts options, links and
 * acceptance marks in order or refuses, and apply_supersede then marks the decision a new one
 * replaces. Reading is more lenient: to_view and lite_of pass over options and links they cannot
 * read. search scores records through the light Lite form and builds full views for the returned
 * page; recall picks from that page, and summarize_hits shortens what it is given.
 */
#include "planning/decisions/decisions.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/actor/actor.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/declared.hpp"
#include "project/collections/doc_store.hpp"
#include "project/collections/record_hooks.hpp"
#include "v2/collections/collections.hpp"

namespace rez::decisions {

namespace {

// The unexpected value converts to a failed Result of whatever value type the caller returns. The
// overload below passes on an Error from a deeper call.
std::unexpected<Error> refused(std::string s) { return std::unexpected(Error{std::move(s)}); }
std::unexpected<Error> refused(Error e) { return std::unexpected(std::move(e)); }

// The names are repeated in kLinksMessage, which has to change along with them.
constexpr std::array<std::string_view, 6> RELS = {"about", "answers", "decides", "spawnedFrom", "implements", "blocks"};
// Kept in lower case because the words come from a lowered query. The size is part of the type: a
// number larger than the list would add empty entries.
constexpr std::array<std::string_view, 34> STOP_WORDS = {
    "why", "did", "do",  "does", "we", "our", "us", "how", "what", "when", "who", "which",
    "are", "was", "were", "is",  "it", "to",  "of", "in",  "on",   "or",   "be",  "an",
    "as",  "at",  "by",  "the", "and", "for", "with", "that", "this", "pick"};

const std::string kOptionsMessage =
    "adr.options must be a list of {option, pros?, cons?} — option is the choice in a line, pros and cons are short "
    "strings";
const std::string kLinksMessage =
    "adr.links must be a list of {rel, id, projectId?} — rel is one of about, answers, decides, spawnedFrom, "
    "implements, blocks (default about), id is a record id like task_012, projectId names another project; a plain "
    "id string is read as about. A link to a document is {rel, kind: \"doc\", path, rev?, projectId?} (path inside "
    "that project, rev the document's content hash sha256:<16 hex> it was read at)";

// A missing or null rel reads as "about". Any other value must match a name exactly, so "About" or
// one with spaces around it is invalid and gives none.
std::optional<std::string> rel_of(const json::Object& o) {
  const json::Value* r = o.find("rel");
  if (!r || r->is_null()) return std::string("about");
  if (!r->is_string() || std::find(RELS.begin(), RELS.end(), r->as_string()) == RELS.end()) return std::nullopt;
  return r->as_string();
}

// none: invalid; a value holding none: no projectId.
std::optional<std::optional<std::string>> project_of(const json::Object& o) {
  const json::Value* p = o.find("projectId");
  if (!p || p->is_null()) return std::optional<std::string>();
  if (!p->is_string()) return std::nullopt;
  std::string t(text::trim(p->as_string()));
  // A blank text counts as no project, not as an invalid one.
  if (t.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(t));
}

// The 23 characters are the 7 of "sha256:" and 16 hex digits; capital A to F are refused.
bool is_doc_rev(std::string_view s) {
  if (s.size() != 23 || !s.starts_with("sha256:")) return false;
  return std::all_of(s.begin() + 7, s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An unknown key refuses the whole object, so a misspelt "project" is reported and not silently
// dropped.
bool allowed_keys(const json::Object& o, std::initializer_list<std::string_view> keys) {
  return std::all_of(o.begin(), o.end(), [&](const json::Member& m) {
    return std::find(keys.begin(), keys.end(), m.first) != keys.end();
  });
}

// Text links and object links are both built here, so links that mean the same have the same shape
// and the duplicate search by equality finds them.
json::Value record_link(std::string rel, std::string id, std::optional<std::string> project) {
  json::Object o{{"rel", std::move(rel)}, {"id", std::move(id)}};
  if (project) o.push_back("projectId", *project);
  return json::Value(std::move(o));
}

// Gives the text as stored, with its spaces and even when empty, unlike str_field.
std::optional<std::string> plain_text(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  return v && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt;
}

// The result refers into the record, or to one shared empty object when there are no fields, so
// callers need no null test but must keep the record alive.
const json::Object& fields_of(const json::Value& record) {
  static const json::Object none;
  const json::Value* f = record.find("fields");
  return f && f->is_object() ? f->as_object() : none;
}

json::Value text_or_null(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }

// The maximal runs of letters and digits of a lowered text.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = text::decode_step(s.substr(i));
    // A byte that does not decode has length 0 and is stepped over as 1, or the loop would stand
    // still. For "db-v2 x" the result is "db", "v2" and "x".
    const std::size_t len = d.len ? d.len : 1;
    if (text::is_alphanumeric(d.cp)) {
      cur.append(s.substr(i, len));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Counts matches that do not overlap: "aa" is found once in "aaa". The empty needle has to leave
// early, since find would return the same position for ever.
std::size_t occurrences(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// Lower case: ASCII by table, anything else through the full case mapping.
std::string lowered(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return text::to_lower(s);
}

// What the search reads of one record, as its decision view would give it,
// without building the view.
struct Lite {
  // These are views into the record, which must outlive the Lite. The options and links below are
  // owned because they are joined from several members.
  std::string_view id, title, status, decision, question, context, consequences, decided_by;
  std::string_view day;  // the first ten characters of decidedAt, else of createdAt
  std::string options, links;
};

std::string_view trimmed_text(const json::Value* v) {
  return v && v->is_string() ? text::trim(v->as_string()) : std::string_view();
}

void prefetch_members(const json::Object& o) {
  const char* c = reinterpret_cast<const char*>(o.members().data());
  const std::size_t bytes = o.size() * sizeof(json::Member);
  // At most 16 steps of 64 bytes are asked for. A prefetch is a hint to the processor: it changes
  // the speed and not the result.
  for (std::size_t off = 0; off < bytes && off < 1024; off += 64) __builtin_prefetch(c + off);
}

void warm(const json::Value& record) {
  const json::Object* o = record.get_object();
  if (!o) return;
  prefetch_members(*o);
  if (const json::Value* f = o->find("fields"); f && f->is_object()) prefetch_members(f->as_object());
}

Lite lite_of(const json::Value& record) {
  // One pass over the record's members and one over its fields, each key's
  // first member kept (as a lookup by name would find it).
  const json::Value *id = nullptr, *title = nullptr, *fields = nullptr, *created = nullptr;
  if (const json::Object* o = record.get_object())
    for (const auto& [name, v] : *o) {
      const std::string_view k = name;
      if (k == "id") {
        if (!id) id = &v;
      } else if (k == "title") {
        if (!title) title = &v;
      } else if (k == "fields") {
        if (!fields) fields = &v;
      } else if (k == "createdAt") {
        if (!created) created = &v;
      }
    }
  const json::Value *status = nullptr, *decision = nullptr, *question = nullptr, *context = nullptr,
                    *consequences = nullptr, *decided_by = nullptr, *options = nullptr, *links = nullptr,
                    *decided_at = nullptr;
  if (fields && fields->is_object())
    for (const auto& [name, v] : fields->as_object()) {
      const std::string_view k = name;
      // Points at the pointer the key belongs to, or is null for a key the search does not read.
      // Filling it while it is still null is what keeps the first of two equal keys.
      const json::Value** slot = k == "status"         ? &status
                                 : k == "decision"     ? &decision
                                 : k == "question"     ? &question
                                 : k == "context"      ? &context
                                 : k == "consequences" ? &consequences
                                 : k == "decidedBy"    ? &decided_by
                                 : k == "options"      ? &options
                                 : k == "links"        ? &links
                                 : k == "decidedAt"    ? &decided_at
                                                       : nullptr;
      if (slot && !*slot) *slot = &v;
    }
  Lite l;
  if (id && id->is_string()) l.id = id->as_string();
  if (title && title->is_string()) l.title = title->as_string();
  l.status = trimmed_text(status);
  // The same default as in to_view, so a filter on "proposed" also finds records without a status.
  if (l.status.empty()) l.status = "proposed";
  l.decision = trimmed_text(decision);
  l.question = trimmed_text(question);
  l.context = trimmed_text(context);
  l.consequences = trimmed_text(consequences);
  l.decided_by = trimmed_text(decided_by);
  // Read through view_options, as the view does, so a term cannot match an option the view would
  // leave out.
  if (options)
    for (const auto& opt : view_options(options))
      for (std::string_view k : {"option", "pros", "cons"}) {
        // The space keeps a term from matching across two parts. Option "A" with empty pros and
        // cons "slow" gives "A  slow".
        if (!l.options.empty()) l.options += ' ';
        l.options += text_member(opt, k).value_or("");
      }
  if (links)
    for (const auto& link : view_links(links)) {
      if (!l.links.empty()) l.links += ' ';
      l.links += link_id(link).value_or("");
    }
  const std::string_view decided = trimmed_text(decided_at);
  // A decidedAt too short to hold a day falls back to createdAt; without either the day stays
  // empty and sorts last.
  if (decided.size() >= 10)
    l.day = text::truncate_chars(decided, 10);
  else if (created && created->is_string())
    l.day = text::truncate_chars(created->as_string(), 10);
  return l;
}

bool ascii_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_low(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text lowered into a buffer that is kept between calls; an ASCII text
// with no capital letter is its own lowered form and is not copied.
std::string_view lowered_into(std::string& buf, std::string_view text) {
  // The result points into buf or into the caller's text, so it holds until that buffer is filled
  // again or the text goes away.
  if (!ascii_only(text)) {
    buf = lowered(text);
    return buf;
  }
  const auto capital = std::find_if(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (capital == text.end()) return text;
  buf.assign(text);
  // Starts at the first capital, as all before it is already in lower case.
  for (auto i = static_cast<std::size_t>(capital - text.begin()); i < buf.size(); ++i) buf[i] = ascii_low(buf[i]);
  return buf;
}

std::string joined_texts(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size() + 1);
  out.append(a);
  out.push_back(' ');
  out.append(b);
  return lowered(out);
}

// For each term a quarter of every field's value is added, and the best field once more in full. A
// term found once in the title and twice in the decision gives 5 and 3.75, so 8.75 / 4 + 5 =
// 7.1875. If it is the one match of two terms, half remains, 3.59375, and a proposed record keeps
// 0.6 of that: 2.15625.
float score_of(const Lite& l, const std::vector<std::string>& terms, const std::string& query) {
  // The six texts, each of one or two parts joined by a space; a term holds
  // no space, so its count in a joined text is the sum over the parts.
  const std::array<std::pair<std::string_view, std::string_view>, 6> texts = {{{l.id, l.title},
                                                                              {l.decision, {}},
                                                                              {l.question, l.context},
                                                                              {l.consequences, l.options},
                                                                              {l.decided_by, {}},
                                                                              {l.links, {}}}};
  // Paired by position with the texts above, so the two lists must change together.
  constexpr std::array<float, 6> weights = {5.0f, 3.0f, 2.0f, 1.5f, 0.5f, 0.5f};
  // One buffer for each of the 12 parts, because all the lowered views are in use at once. They
  // keep their capacity from record to record, and each thread has its own set.
  thread_local std::array<std::string, 12> buffers;
  std::array<std::string_view, 12> low;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    low[2 * i] = lowered_into(buffers[2 * i], texts[i].first);
    low[2 * i + 1] = lowered_into(buffers[2 * i + 1], texts[i].second);
  }
  float sum = 0;
  std::size_t matched = 0;
  for (const auto& term : terms) {
    float best = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Terms are counted as parts of words too, so "cat" is found in "catalog".
      const std::size_t n = occurrences(low[2 * i], term) + occurrences(low[2 * i + 1], term);
      if (n == 0) continue;
      // A third and any further occurrence adds nothing more, so a long text cannot win by
      // repetition.
      const float value = weights[i] * (n == 1 ? 1.0f : n == 2 ? 1.25f : 1.5f);
      sum += value / 4;
      best = std::max(best, value);
    }
    if (best > 0) {
      sum += best;
      ++matched;
    }
  }
  // Zero tells search to leave the record out.
  if (matched == 0) return 0;
  // The whole query in the id and title joined, or in the decision (whose
  // lowered form is at hand); ASCII parts join from their lowered forms.
  auto in_id_title = [&] {
    // With other letters than ASCII the id and title are joined first and lowered afterwards as
    // one text.
    if (!ascii_only(l.id) || !ascii_only(l.title)) return joined_texts(l.id, l.title).find(query) != std::string::npos;
    thread_local std::string joined;
    joined.assign(low[0]);
    joined.push_back(' ');
    joined.append(low[1]);
    return joined.find(query) != std::string::npos;
  };
  // The query is looked for as typed, stop words included, but at least two terms must remain:
  // "why cache" leaves one and earns no bonus. low[2] is the lowered decision.
  const float bonus =
      terms.size() >= 2 && (in_id_title() || low[2].find(query) != std::string_view::npos) ? 4.0f : 0.0f;
  // Applied after the bonus, so the status weighs on the whole score. Rejected and superseded
  // decisions fall under the last value, 0.3.
  const float factor = l.status == "accepted" ? 1.0f : l.status == "proposed" ? 0.6f : 0.3f;
  return (sum * static_cast<float>(matched) / static_cast<float>(terms.size()) + bonus) * factor;
}

// The project's adr collection in one locked load, change and save.
template <class R, class Change>
collections::RecordResult<R> adr_write(const fs::path& root, std::string_view project, Change&& change) {
  const std::string collection(COLLECTION);
  auto load = [&](const fs::path& r, std::string_view pid) { return collections::load_records(r, pid, collection); };
  auto save = [&](const fs::path& r, std::string_view pid, const collections::DeclaredDoc& doc, bool from_store) {
    return records::save_records(r, pid, collection, doc, from_store);
  };
  return collections::doc_store::locked_write<collections::DeclaredDoc, R>(
      root, project, collection, "records/" + collection, load, save, std::forward<Change>(change));
}

}  // namespace

// Absent, not a text and blank all give none, so callers treat the three alike.
std::optional<std::string> str_field(const json::Object& fields, std::string_view key) {
  const json::Value* v = fields.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  std::string t(text::trim(v->as_string()));
  if (t.empty()) return std::nullopt;
  return t;
}

// The limit counts characters, not bytes, and the ellipsis comes on top of it. clip("one two", 4)
// cuts to "one ", drops the space and gives "one…".
std::string clip(std::string_view s, std::size_t max) {
  std::string_view t = text::trim(s);
  if (text::char_count(t) <= max) return std::string(t);
  return std::string(text::trim_end(text::truncate_chars(t, max))) + "…";
}

// Brings each accepted form of a link to one stored shape, or gives none when it is invalid. The
// text "p2/task_012" becomes rel "about", id "task_012" and projectId "p2".
std::optional<json::Value> normalize_link(const json::Value& v) {
  if (v.is_string()) {
    std::string t(text::trim(v.as_string()));
    const std::size_t slash = t.find('/');
    // Splits at the first slash when it has text on both sides, so "a/b/c" names project a and id
    // "b/c". With the first slash at either end, the whole text is the id.
    if (slash != std::string::npos && slash != 0 && slash != t.size() - 1) {
      std::string id = t.substr(slash + 1);
      if (id.empty()) return std::nullopt;
      return record_link("about", std::move(id), t.substr(0, slash));
    }
    if (t.empty()) return std::nullopt;
    return record_link("about", std::move(t), std::nullopt);
  }
  const json::Object* o = v.get_object();
  if (!o) return std::nullopt;
  // The mere presence of kind or path, even with a null value, makes this a document link.
  if (!o->contains("kind") && !o->contains("path")) {
    if (!allowed_keys(*o, {"id", "rel", "projectId"})) return std::nullopt;
    auto rel = rel_of(*o);
    if (!rel) return std::nullopt;
    const json::Value* id = o->find("id");
    if (!id || !id->is_string()) return std::nullopt;
    std::string tid(text::trim(id->as_string()));
    if (tid.empty()) return std::nullopt;
    auto project = project_of(*o);
    if (!project) return std::nullopt;
    return record_link(std::move(*rel), std::move(tid), std::move(*project));
  }
  // An id is accepted but not read, as it is rebuilt from the path below. This lets a link already
  // in its stored shape pass through again.
  if (!allowed_keys(*o, {"id", "rel", "rev", "kind", "path", "projectId"})) return std::nullopt;
  // The kind may be left out when there is a path, but if present it must be exactly "doc"; null
  // is refused.
  if (const json::Value* k = o->find("kind"); k && !(k->is_string() && k->as_string() == "doc")) return std::nullopt;
  auto rel = rel_of(*o);
  if (!rel) return std::nullopt;
  const json::Value* p = o->find("path");
  if (!p || !p->is_string()) return std::nullopt;
  std::string path(text::trim(p->as_string()));
  if (path.empty() || path.front() == '/') return std::nullopt;
  // Goes through the path piece by piece, the last one included, and refuses a piece that is
  // exactly "..". So "a/../b" is refused and "a..b" passes.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t next = std::min(path.find('/', at), path.size());
    if (std::string_view(path).substr(at, next - at) == "..") return std::nullopt;
    at = next + 1;
  }
  std::optional<std::string> rev;
  if (const json::Value* r = o->find("rev"); r && !r->is_null()) {
    if (!r->is_string()) return std::nullopt;
    const std::string_view t = text::trim(r->as_string());
    if (!is_doc_rev(t)) return std::nullopt;
    rev.emplace(t);
  }
  auto project = project_of(*o);
  if (!project) return std::nullopt;
  // The id is derived from the path, which gives document links an id like record links and lets
  // the search match the path through it.
  json::Object out{{"rel", *rel}, {"id", "doc:" + path}, {"kind", "doc"}, {"path", path}};
  if (rev) out.push_back("rev", *rev);
  // The first star is the result that was checked above, the second the project that may be
  // absent.
  if (*project) out.push_back("projectId", **project);
  return json::Value(std::move(out));
}

// Null stays null; otherwise the result is a list, and a single text or object becomes a list of
// one. The first bad item refuses everything and is named by its position counted from 0.
Result<json::Value> validate_links(const json::Value& links) {
  if (links.is_null()) return json::Value();
  json::Array items;
  if (links.is_string() || links.is_object())
    items.push_back(links);
  else if (links.is_array())
    items = links.as_array();
  else
    return refused(kLinksMessage + " — got " + json::write(links));
  json::Array out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto n = normalize_link(items[i]);
    if (!n) return refused(kLinksMessage + " — item " + std::to_string(i) + " is " + json::write(items[i]));
    // Compared after normalising, so "task_012" and an object with that id alone count as one
    // link. The first one keeps its place.
    if (std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(std::move(*n));
  }
  return json::Value(std::move(out));
}

// The lenient reader: a plain text becomes an option with empty pros and cons, members that are
// not texts read as empty, and other keys are ignored. check_fields is stricter about what may be
// written.
std::optional<json::Value> read_option(const json::Value& v) {
  auto trimmed = [](const json::Value* m) {
    return m && m->is_string() ? std::string(text::trim(m->as_string())) : std::string();
  };
  if (v.is_string()) {
    std::string t(text::trim(v.as_string()));
    if (t.empty()) return std::nullopt;
    return json::Value(json::Object{{"option", t}, {"pros", ""}, {"cons", ""}});
  }
  if (!v.is_object()) return std::nullopt;
  std::string option = trimmed(v.find("option"));
  if (option.empty()) return std::nullopt;
  return json::Value(
      json::Object{{"option", option}, {"pros", trimmed(v.find("pros"))}, {"cons", trimmed(v.find("cons"))}});
}

// A single text is read as one option, but a single object gives an empty list.
json::Array view_options(const json::Value* v) {
  json::Array out;
  if (!v) return out;
  if (v->is_string()) {
    if (auto o = read_option(*v)) out.push_back(std::move(*o));
  } else if (v->is_array()) {
    for (const auto& e : v->as_array())
      if (auto o = read_option(e)) out.push_back(std::move(*o));
  }
  return out;
}

// Items that cannot be read are skipped here, where validate_links would refuse the whole list.
json::Array view_links(const json::Value* v) {
  json::Array out;
  if (!v) return out;
  auto add = [&](const json::Value& e) {
    if (auto n = normalize_link(e); n && std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(std::move(*n));
  };
  if (v->is_array())
    for (const auto& e : v->as_array()) add(e);
  else if (v->is_string() || v->is_object())
    add(*v);
  return out;
}

std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? std::optional<std::string>(m->as_string()) : std::nullopt;
}

std::optional<std::string> link_id(const json::Value& link) { return text_member(link, "id"); }

bool is_search_word(std::string_view w) { return std::find(STOP_WORDS.begin(), STOP_WORDS.end(), w) == STOP_WORDS.end(); }

// Counts characters, so a single accented letter is still one, however many bytes it takes.
bool is_long_word(std::string_view w) { return text::char_count(w) > 1; }

// Changes fields in place; prior holds the fields stored before, or is null when there are none.
// The links may already be rewritten when a later rule refuses, so a caller must not store the
// fields after a refusal.
Result<void> check_fields(json::Object& fields, const json::Object* prior,
                                       std::optional<std::string_view> id, std::string_view via,
                                       std::string_view today) {
  if (const json::Value* o = fields.find("options"); o && !o->is_null()) {
    const json::Array* list = o->get_array();
    if (!list) return refused(kOptionsMessage + " — got " + json::write(*o));
    // Exactly 40 options pass and 41 are refused, before the items are looked at one by one.
    if (list->size() > 40)
      return refused(kOptionsMessage + " — " + std::to_string(list->size()) +
                             " options is more than the 40 a decision can carry");
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json::Value& e = (*list)[i];
      const json::Object* eo = e.get_object();
      bool ok = eo && allowed_keys(*eo, {"option", "pros", "cons"});
      if (ok) {
        const json::Value* opt = eo->find("option");
        ok = opt && opt->is_string() && !text::trim(opt->as_string()).empty();
        // Pros and cons may be missing or null, but any other value that is not a text refuses the
        // option.
        for (std::string_view k : {"pros", "cons"})
          if (const json::Value* x = eo->find(k); x && !x->is_null() && !x->is_string()) ok = false;
      }
      if (!ok) return refused(kOptionsMessage + " — item " + std::to_string(i) + " is " + json::write(e));
    }
  }
  // The normalised list replaces what was sent, so later readers find the stored shape.
  if (json::Value* l = fields.find("links")) {
    auto normal = validate_links(*l);
    if (!normal) return refused(normal.error());
    *l = std::move(*normal);
  }
  // Without an id there is nothing the record could name as itself.
  if (id)
    if (auto s = str_field(fields, "supersedes"); s && *s == *id)
      return refused(std::string("a decision cannot supersede itself"));
  std::optional<std::string> prior_status;
  if (prior)
    if (const json::Value* s = prior->find("status"); s && s->is_string()) prior_status = s->as_string();
  // A change that does not mention the status keeps the old one, so editing an accepted decision
  // does not count as accepting it again.
  std::optional<std::string> new_status = prior_status;
  if (const json::Value* s = fields.find("status"); s && s->is_string()) new_status = s->as_string();
  // This is the step into "accepted". A missing earlier status also counts as different, so a
  // record created as accepted is marked too.
  if (new_status == "accepted" && prior_status != "accepted") {
    fields.set("decidedVia", std::string(via));
    // A date sent now or stored earlier is kept; today is filled in when neither is there.
    const bool dated = str_field(fields, "decidedAt") || (prior && str_field(*prior, "decidedAt"));
    if (!dated) fields.set("decidedAt", std::string(today));
  } else {
    // Drops a value the caller sent, so decidedVia leaves this function set by the acceptance
    // above or not at all.
    fields.erase("decidedVia");
  }
  return {};
}

// The keys come in a fixed order. Missing id, title and time texts become "", missing decision
// texts become null, and a missing status becomes "proposed".
json::Value to_view(std::string_view project, const json::Value& record) {
  const json::Object& f = fields_of(record);
  json::Object v;
  v.push_back("id", plain_text(record, "id").value_or(""));
  v.push_back("projectId", std::string(project));
  v.push_back("title", plain_text(record, "title").value_or(""));
  v.push_back("status", str_field(f, "status").value_or("proposed"));
  v.push_back("question", text_or_null(str_field(f, "question")));
  v.push_back("context", text_or_null(str_field(f, "context")));
  v.push_back("options", view_options(f.find("options")));
  for (std::string_view k :
       {"decision", "consequences", "decidedBy", "decidedAt", "decidedVia", "revisit", "supersedes", "supersededBy"})
    v.push_back(std::string(k), text_or_null(str_field(f, k)));
  v.push_back("links", view_links(f.find("links")));
  for (std::string_view k : {"origin", "createdAt", "updatedAt"})
    v.push_back(std::string(k), plain_text(record, k).value_or(""));
  if (plain_text(record, "format") == "mdx") v.push_back("format", "mdx");
  return json::Value(std::move(v));
}

// Finds and changes the record inside one locked write, so no other locked write can come between
// the reading and the change. The result tells whether anything was changed.
Result<bool> mark_superseded(const fs::path& root, std::string_view project, std::string_view old_id,
                                          std::string_view new_id) {
  auto done = adr_write<bool>(root, project, [&](collections::DeclaredDoc& doc, bool) -> collections::RecordResult<bool> {
    for (auto& r : doc.records) {
      if (plain_text(r, "id") != old_id) continue;
      json::Value* f = r.as_object().find("fields");
      if (!f || !f->is_object()) return false;
      json::Object& fields = f->as_object();
      const json::Value* s = fields.find("status");
      const json::Value* by = fields.find("supersededBy");
      // A rejected decision was not in force, so it keeps its status.
      if (s && s->is_string() && s->as_string() == "rejected") return false;
      // Already marked by this same successor: false keeps apply_supersede from logging it again.
      // A mark left by a different successor is overwritten.
      if (s && s->is_string() && s->as_string() == "superseded" && by && by->is_string() && by->as_string() == new_id)
        return false;
      fields.set("status", "superseded");
      fields.set("supersededBy", std::string(new_id));
      r.as_object().set("updatedAt", collections::now_rfc3339_micros());
      return true;
    }
    // An id that is not in the collection is no error, just nothing changed.
    return false;
  });
  if (!done) return refused(done.error().text);
  return *done;
}

// Acts once the new decision is accepted; while it is merely proposed, the decision it names stays
// as it is.
Result<void> apply_supersede(const fs::path& root, std::string_view project, const json::Value& record) {
  const json::Object& f = fields_of(record);
  const json::Value* status = f.find("status");
  if (!status || !status->is_string() || status->as_string() != "accepted") return {};
  auto old_id = str_field(f, "supersedes");
  if (!old_id) return {};
  const std::string new_id = plain_text(record, "id").value_or("");
  auto marked = mark_superseded(root, project, *old_id, new_id);
  if (!marked) return refused(marked.error());
  // Saving an accepted decision again ends here, so the changelog gets one entry for the mark and
  // not one for each save.
  if (!*marked) return {};
  auto logged = changelog::append(
      root, project, "record_patch",
      json::Value(json::Object{{"collection", "adr"}, {"id", *old_id}, {"supersededBy", new_id}}));
  if (!logged) return refused(logged.error().message);
  return {};
}

Result<Found> search(const fs::path& root, const std::vector<std::string>& projects, const Filter& f) {
  // A blank query becomes empty and turns the search into a plain listing without scores.
  const std::string query = f.q ? lowered(text::trim(*f.q)) : std::string();
  std::vector<std::string> terms;
  if (!query.empty()) {
    std::vector<std::string> candidates;
    for (auto& w : words_of(query))
      if (is_long_word(w)) candidates.push_back(std::move(w));
    for (const auto& w : candidates)
      if (is_search_word(w)) terms.push_back(w);
    // A query made up entirely of stop words, such as "how do we", is searched by those words
    // after all. One with nothing but single letters has no terms and finds nothing.
    if (terms.empty()) terms = candidates;
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  }
  struct Hit {
    // Points into docs below, which therefore has to stay in place until the page is built.
    const json::Value* record;
    std::size_t project;
    float score;
    std::string_view day, id;  // views into the loaded record
  };
  std::vector<collections::DeclaredDoc> docs;
  // Reserved in full so that adding a project does not move the documents the hits point into.
  docs.reserve(projects.size());
  std::vector<Hit> hits;
  for (std::size_t pi = 0; pi < projects.size(); ++pi) {
    auto loaded = collections::load_records(root, projects[pi], COLLECTION);
    // One project that cannot be loaded fails the whole search, so a result is not silently
    // partial.
    if (!loaded) return refused(loaded.error());
    docs.push_back(std::move(loaded->doc));
    // Taken after the document has moved into docs, so the record pointers refer to where it
    // stays.
    const std::vector<json::Value>& records = docs.back().records;
    for (std::size_t ri = 0; ri < records.size(); ++ri) {
      const json::Value& r = records[ri];
      // The walk waits on memory more than on the scoring: the next
      // record's members are asked for while this one is read.
      if (ri + 1 < records.size()) warm(records[ri + 1]);
      // The id is tested first, before the dearer Lite is built.
      if (f.id && plain_text(r, "id") != *f.id) continue;
      Lite l = lite_of(r);
      if (f.status && l.status != *f.status) continue;
      float score = 0;
      if (!query.empty()) {
        score = terms.empty() ? 0.0f : score_of(l, terms, query);
        if (!(score > 0)) continue;
      }
      // The Lite ends with this step, but day and id are views into the record and not into the
      // Lite.
      hits.push_back({&r, pi, score, l.day, l.id});
    }
  }
  if (!query.empty())
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
      // Exact scores decide, then the newer day. The sort is stable, so full ties keep the order
      // of the projects and of their records.
      if (a.score != b.score) return a.score > b.score;
      return a.day > b.day;
    });
  else
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
      // Newest day first, and within a day the higher id by text comparison, so one ending in 010
      // comes before 009.
      if (a.day != b.day) return a.day > b.day;
      return a.id > b.id;
    });
  Found out;
  // Counts all matches, before the page is cut.
  out.total = hits.size();
  // A limit of 0 means 200, and 5000 is cut to 1000.
  const std::size_t size = f.limit == 0 ? 200 : static_cast<std::size_t>(std::min<std::uint64_t>(f.limit, 1000));
  for (std::size_t i = 0; i < hits.size() && i < size; ++i) {
    json::Value view = to_view(projects[hits[i].project], *hits[i].record);
    if (!query.empty()) {
      // Two decimals for display: 2.15625 becomes 2.16. The order was set by the unrounded scores,
      // so hits that show equal scores may still differ.
      const double rounded = std::round(static_cast<double>(hits[i].score) * 100.0) / 100.0;
      view.as_object().push_back("score", std::isfinite(rounded) ? json::Value(rounded) : json::Value());
    }
    out.page.push_back(std::move(view));
  }
  return out;
}

// With a query, the hits keep their score order whatever their status. Without one, accepted
// decisions come first and then proposed ones, each newest first, and other statuses are left out.
// The search asks for the largest page because the cut to count comes after that choice.
Result<json::Array> recall(const fs::path& root, const std::vector<std::string>& projects,
                           std::optional<std::string> query, std::size_t count) {
  Filter f;
  f.q = query;
  f.limit = 1000;
  auto found = search(root, projects, f);
  if (!found) return refused(found.error());
  json::Array kept;
  if (!query || text::trim(*query).empty()) {
    for (std::string_view wanted : {"accepted", "proposed"})
      for (const auto& v : found->page)
        if (text_member(v, "status") == wanted) kept.push_back(v);
  } else {
    kept = std::move(found->page);
  }
  // At least 1 and at most 20: a count of 0 gives 1 and 50 gives 20.
  const std::size_t n = count == 0 ? 1 : std::min<std::size_t>(count, 20);
  if (kept.size() > n) kept.resize(n);
  return kept;
}

// Each summary has the same nine keys. A member missing from the hit becomes null, as score does
// for a listing without a query, while decision is always a text of at most 400 characters and an
// ellipsis.
json::Array summarize_hits(const json::Array& hits) {
  json::Array out;
  for (const auto& h : hits) {
    auto copy = [&](std::string_view k) {
      const json::Value* v = h.is_object() ? h.find(k) : nullptr;
      return v ? *v : json::Value();
    };
    const json::Value* d = h.is_object() ? h.find("decision") : nullptr;
    const std::string decision = d && d->is_string() ? clip(d->as_string(), 400) : std::string();
    out.emplace_back(json::Object{{"id", copy("id")},
                                  {"projectId", copy("projectId")},
                                  {"title", copy("title")},
                                  {"status", copy("status")},
                                  {"decision", decision},
                                  {"decidedBy", copy("decidedBy")},
                                  {"decidedAt", copy("decidedAt")},
                                  {"supersededBy", copy("supersededBy")},
                                  {"score", copy("score")}});
  }
  return out;
}

// Connects the rules above to the record store and has to run before records are written, or they
// are stored without these checks. Both hooks ignore other collections and return the error text,
// or none when all is well.
void install_record_hooks() {
  collections::RecordHooks hooks;
  hooks.check = [](std::string_view collection, json::Object& fields, const json::Object* prior,
                   std::optional<std::string_view> id) -> std::optional<std::string> {
    if (collection != COLLECTION) return std::nullopt;
    // The temporary time text lives to the end of this statement, long enough for its first ten
    // characters, the day, to be copied.
    const std::string today(std::string_view(time::now_rfc3339()).substr(0, 10));
    // The current actor's name is what ends up in decidedVia when this write accepts the decision.
    auto ok = check_fields(fields, prior, id, actor::current_name(), today);
    if (!ok) return ok.error().message;
    return std::nullopt;
  };
  hooks.after = [](const fs::path& root, std::string_view project, std::string_view collection,
                   const json::Value& record) -> std::optional<std::string> {
    if (collection != COLLECTION) return std::nullopt;
    auto ok = apply_supersede(root, project, record);
    if (!ok) return ok.error().message;
    return std::nullopt;
  };
  collections::set_record_hooks(std::move(hooks));
}

}  // namespace rez::decisions
