/*
 * Keeps notes either as Markdown files in the store's folder or as rows of one database table, and
 * picks between the two on each operation by asking whether a database pool is present. Reads
 * decode a row or parse a file into a Note. Writes go through save_note, which upserts the row or
 * renders the note and swaps the file in whole. remember and supersede both read first and then
 * save, so they act on the state get_note returned. In file form the file's stem is the note's id,
 * and note_path vets each id before it becomes a path.
 */
#include "memory/memory/store.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/filesys/leftovers.hpp"
#include "base/filesys/replace.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "storedb/db_client/db.hpp"

namespace rez::memory {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTable = "rez.memory";

// Items are written bare, without quoting or escaping, which is the form read_list_store takes
// apart again; no items give "[]".
std::string joined_list_store(const std::vector<std::string>& items) {
  return "[" + text::join(items, ", ") + "]";
}

// A list value: a bracketed list, quoted or bare items, or a bare
// comma-separated list all read as the same items.
std::vector<std::string> read_list_store(std::string_view value) {
  std::string_view v = text::trim(value);
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is <= so that the text after the last comma is still visited; an empty value makes
  // one pass and yields nothing. With `"q", 'r' ,` the passes see `"q"`, `'r'` and an empty tail,
  // and the result is q and r. Splitting comes before the quotes are stripped.
  while (start <= v.size()) {
    std::size_t comma = v.find(',', start);
    if (comma == std::string_view::npos) comma = v.size();
    std::string_view item = text::trim(v.substr(start, comma - start));
    while (!item.empty() && (item.front() == '"' || item.front() == '\'')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == '"' || item.back() == '\'')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

std::string trim_end_copy_store(std::string_view s) { return std::string(text::trim_end(s)); }

// The process id keeps two processes apart and the counter keeps two calls in one process apart,
// so process 123 gets "123-0" and then "123-1". The counter is atomic because threads may save at
// the same time.
std::string staging_suffix_store() {
  static std::atomic<std::uint64_t> next{0};
  return std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1));
}

// Asked again on each operation rather than remembered, so the store follows the database as it
// connects or disconnects.
bool database_mode_store() { return db::pool_present(); }

// Turns the JSON error into this module's plain text error, so that callers handle a bad row just
// as they handle a bad file.
Result<Note> decode_row_store(const json::Value& v) {
  auto n = json::from_value<Note>(v);
  if (!n) return fail(n.error().text());
  return std::move(*n);
}

}  // namespace

// One table serves the JSON form, kind_name and parse_kind, so a word changed here changes the
// stored form too. The list of words in parse_kind's error is written out by hand and must be kept
// in step.
const json::Words<NoteKind>& json_words(NoteKind) {
  static const json::Words<NoteKind> w{{"fact", NoteKind::Fact},
                                       {"decision", NoteKind::Decision},
                                       {"gotcha", NoteKind::Gotcha},
                                       {"preference", NoteKind::Preference},
                                       {"howto", NoteKind::Howto}};
  return w;
}
const json::Words<Confidence>& json_words(Confidence) {
  static const json::Words<Confidence> w{
      {"certain", Confidence::Certain}, {"likely", Confidence::Likely}, {"uncertain", Confidence::Uncertain}};
  return w;
}
std::string_view kind_name(NoteKind k) { return json_words(k).text(k); }
std::string_view confidence_name(Confidence c) { return json_words(c).text(c); }

// The order of the fields is part of the format, because a note can also be read from a JSON array
// by position. Fields marked defaulted may be missing on input; supersededBy and author are also
// left out of the output when they hold nothing. The JSON key is supersededBy, while the file
// header spells it superseded_by.
const json::Record<Note>& Note::json_record() {
  static const auto r = json::record<Note>(
      "Note", json::field("id", &Note::id), json::field("title", &Note::title), json::field("kind", &Note::kind),
      json::field("scope", &Note::scope), json::field("tags", &Note::tags).defaulted(),
      json::field("confidence", &Note::confidence), json::field("created", &Note::created),
      json::field("updated", &Note::updated), json::field("sources", &Note::sources).defaulted(),
      json::field("supersededBy", &Note::superseded_by).defaulted().skip_if_empty(), json::field("body", &Note::body),
      json::field("links", &Note::links).defaulted(), json::field("author", &Note::author).defaulted().skip_if_empty());
  return r;
}

// The error quotes the word as it was given, not its trimmed and lower-cased form.
Result<NoteKind> parse_kind(std::string_view t) {
  const std::string word = text::to_lower(text::trim(t));
  if (auto k = json_words(NoteKind{}).find(word)) return *k;
  return fail("unknown kind '" + std::string(t) + "'. Use one of: fact, decision, gotcha, preference, howto");
}

// Collects each distinct trimmed name between "[[" and "]]" in order of first appearance. "[[a]]
// then [[ b ]] then [[a]]" gives a and b, and "[[ ]]" gives nothing.
std::vector<std::string> extract_links(std::string_view body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    std::size_t open = body.find("[[", at);
    if (open == std::string_view::npos) break;
    std::size_t close = body.find("]]", open + 2);
    if (close == std::string_view::npos) {
      // With no "]]" ahead, the search moves on by one character until no "[[" is left, which ends
      // the loop.
      at = open + 1;
      continue;
    }
    std::string link(text::trim(body.substr(open + 2, close - open - 2)));
    if (!link.empty() && std::find(out.begin(), out.end(), link) == out.end()) out.push_back(std::move(link));
    at = close + 2;
  }
  return out;
}

// Keeps ASCII letters, lower-cased, and digits; any run of other characters becomes a single dash,
// and none is put at the start. In "Café au lait" the é adds a dash and the space after it adds no
// second one, giving "caf-au-lait".
std::string slugify(std::string_view t) {
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    auto d = text::decode_step(t.substr(i));
    // A step of at least one byte keeps the loop moving even when the decoder reports no length.
    i += d.len ? d.len : 1;
    const char32_t c = d.cp;
    if (d.valid && c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      out.push_back(static_cast<char>(c));
    else if (d.valid && c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if (!out.empty() && out.back() != '-')
      out.push_back('-');
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Only ASCII has been kept, so cutting at 72 bytes cannot split a character.
  if (out.size() > 72) out.resize(72);
  // Text with no usable character, such as "--", still needs an id that can name a file.
  if (out.empty()) out = "note";
  return out;
}

Result<fs::path> note_path(const MemoryStore& store, std::string_view id) {
  // The id becomes a file name, so separators, colons and ".." are refused before the join;
  // otherwise an id could point outside the store's folder. An empty id would name the file ".md".
  if (id.empty() || id.find_first_of("/\\:") != std::string_view::npos || id.find("..") != std::string_view::npos)
    return fail("invalid memory id: " + std::string(id));
  return store.dir / (std::string(id) + ".md");
}

// Reads the header leniently: missing keys and unknown words fall back to defaults. Only a missing
// opening marker, a missing closing marker or a header line without a colon fails.
Result<Note> parse_note(std::string_view id, std::string_view t) {
  if (!t.starts_with("---\n")) return fail(std::string("note must start with a '---' frontmatter block"));
  std::string_view rest = t.substr(4);
  // The closing marker needs a line feed on both sides. In "---\n---\nbody" the first four bytes
  // are already dropped, so what remains has no such match and the block counts as unclosed.
  std::size_t close = rest.find("\n---\n");
  if (close == std::string_view::npos) return fail(std::string("frontmatter block is not closed with '---'"));
  std::string_view header = rest.substr(0, close);
  std::string_view body = rest.substr(close + 5);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);

  std::vector<std::pair<std::string, std::string>> kv;
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t nl = header.find('\n', start);
    if (nl == std::string_view::npos) nl = header.size();
    std::string_view line = text::trim(header.substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    // Splitting at the first colon lets a value hold more of them: "title: Title: with colon"
    // keeps "Title: with colon".
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("frontmatter line is not 'key: value': " + std::string(line));
    std::string key(text::trim(line.substr(0, colon)));
    std::string value(text::trim(line.substr(colon + 1)));
    // A repeated key overwrites the earlier value, so the last line wins.
    auto it = std::find_if(kv.begin(), kv.end(), [&](const auto& p) { return p.first == key; });
    if (it != kv.end())
      it->second = std::move(value);
    else
      kv.emplace_back(std::move(key), std::move(value));
  }
  // The returned views point into kv, which must not change from here on; the note takes copies.
  auto get = [&](std::string_view k) -> std::optional<std::string_view> {
    for (const auto& [key, value] : kv)
      if (key == k) return std::string_view(value);
    return std::nullopt;
  };
  Note n;
  // The id passed in wins over any "id:" line, so a renamed file takes its new name as its id.
  n.id = std::string(id);
  auto title = get("title");
  n.title = title && !title->empty() ? std::string(*title) : n.id;
  if (auto k = get("kind"))
    if (auto parsed = parse_kind(*k)) n.kind = *parsed;
  auto scope = get("scope");
  n.scope = scope && !scope->empty() ? std::string(*scope) : "global";
  if (auto tags = get("tags")) n.tags = read_list_store(*tags);
  if (auto sources = get("sources")) n.sources = read_list_store(*sources);
  if (auto c = get("confidence")) {
    const std::string word = text::to_lower(text::trim(*c));
    // Any word other than likely or uncertain reads as certain.
    n.confidence = word == "likely" ? Confidence::Likely : word == "uncertain" ? Confidence::Uncertain : Confidence::Certain;
  }
  if (auto c = get("created")) n.created = std::string(*c);
  if (auto u = get("updated")) n.updated = std::string(*u);
  // An empty value counts as absent; stored as an empty string, it would make live() false.
  if (auto s = get("superseded_by"); s && !s->empty()) n.superseded_by = std::string(*s);
  if (auto a = get("author"); a && !a->empty()) n.author = std::string(*a);
  n.body = std::string(body);
  // Links are not written to the header, so the file form works them out from the body on each
  // read.
  n.links = extract_links(n.body);
  return n;
}

// Writes the header that parse_note reads. Tags appear even when empty, as "[]", while sources,
// superseded_by and author are left out when there is nothing to say.
std::string render_note(const Note& n) {
  std::string out = "---\n";
  out += "id: " + n.id + "\n";
  out += "title: " + n.title + "\n";
  out += "kind: " + std::string(kind_name(n.kind)) + "\n";
  out += "scope: " + n.scope + "\n";
  out += "tags: " + joined_list_store(n.tags) + "\n";
  out += "confidence: " + std::string(confidence_name(n.confidence)) + "\n";
  out += "created: " + n.created + "\n";
  out += "updated: " + n.updated + "\n";
  if (!n.sources.empty()) out += "sources: " + joined_list_store(n.sources) + "\n";
  if (n.superseded_by) out += "superseded_by: " + *n.superseded_by + "\n";
  if (n.author) out += "author: " + *n.author + "\n";
  out += "---\n\n";
  // parse_note leaves the file's last line feed on the body, so the end is trimmed before one is
  // added; without that, each read and save would lengthen the file.
  out += trim_end_copy_store(n.body) + "\n";
  return out;
}

std::vector<Note> list_note_files(const MemoryStore& store) {
  std::vector<Note> out;
  std::error_code ec;
  fs::directory_iterator it(store.dir, ec);
  // A folder that does not exist yet lists as empty, as before the first save.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // The match is exact: "upper.MD" is passed over, and a staging file such as
    // "first.md.123-0.tmp" has the extension ".tmp".
    if (p.extension().string() != ".md") continue;
    const std::string stem = p.stem().string();
    if (stem.empty() || !text::valid_utf8(stem)) continue;
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) continue;
    auto n = parse_note(stem, ss.str());
    // One unreadable file is reported and skipped, so it does not hide the other notes.
    if (!n) {
      std::fprintf(stderr, "[memory] skipping %s: %s\n", p.string().c_str(), n.error().message.c_str());
      continue;
    }
    out.push_back(std::move(*n));
  }
  return out;
}

std::vector<Note> list_notes(const MemoryStore& store) {
  std::vector<Note> out;
  if (database_mode_store()) {
    auto rows = db::pg_read_all(kTable, "id");
    if (!rows) {
      // A table not made yet already reads as empty; this is another failure.
      std::fprintf(stderr, "[memory] could not read notes: %s\n", rows.error().message.c_str());
      return out;
    }
    for (const auto& row : *rows) {
      auto n = decode_row_store(row);
      if (!n) {
        std::fprintf(stderr, "[memory] skipping an unreadable note: %s\n", n.error().message.c_str());
        continue;
      }
      out.push_back(std::move(*n));
    }
  } else {
    out = list_note_files(store);
  }
  // Directory order is unspecified, so sorting by id gives both storage forms the same listing.
  std::sort(out.begin(), out.end(), [](const Note& a, const Note& b) { return a.id < b.id; });
  return out;
}

Result<Note> get_note(const MemoryStore& store, std::string_view id) {
  if (database_mode_store()) {
    auto row = db::pg_rows_by_key(kTable, "id", std::string(id));
    if (!row) return fail(row.error().message);
    // The outer result tells whether the query worked and the inner one whether a row was found,
    // so a database failure is not reported as a missing note.
    if (!*row) return fail("no such memory: " + std::string(id));
    auto n = decode_row_store(**row);
    if (!n) return fail(db::unreadable_doc(n.error().message));
    return n;
  }
  auto path = note_path(store, id);
  if (!path) return std::unexpected(path.error());
  std::ifstream in(*path, std::ios::binary);
  std::error_code ec;
  // Opening alone is not enough, since on some systems a directory opens as a stream; the path
  // must also be a regular file.
  if (!in || !fs::is_regular_file(*path, ec)) return fail("no such memory: " + std::string(id));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail("no such memory: " + std::string(id));
  return parse_note(id, ss.str());
}

Done save_note_file(const MemoryStore& store, const Note& n) {
  std::error_code ec = paths::create_service_dirs(store.dir);
  if (ec) return fail(ec.message());
  auto path = note_path(store, n.id);
  if (!path) return std::unexpected(path.error());
  // The store's first write in a run clears the notes killed writers left
  // staged, whatever their id.
  (void)filesys::remove_leftovers_once(store.dir);
  // Each write stages under a name of its own: two writers of one id never
  // share a staging file, and one left by a killed writer blocks nobody.
  fs::path tmp = store.dir / (n.id + ".md." + staging_suffix_store() + ".tmp");
  // The note is rendered in full and staged beside its target, and the failed step chooses between
  // the "replace" and "write" messages below.
  auto r = filesys::replace(tmp, *path, render_note(n));
  if (!r) {
    const std::string why = std::generic_category().message(r.error().error);
    if (r.error().step == filesys::ReplaceError::Step::Replace) return fail("replace " + n.id + ": " + why);
    return fail("write " + n.id + ": " + why);
  }
  return {};
}

Done save_note(const MemoryStore& store, const Note& n) {
  if (database_mode_store()) {
    if (auto ok = db::pg_upsert_by_key(kTable, "id", n.id, json::to_value(n)); !ok) return fail(ok.error().message);
    return {};
  }
  return save_note_file(store, n);
}

std::optional<std::string> refuse_stranger(const Note& note, const std::optional<std::string>& author) {
  // No author means the person, who passes for any note. A note without an author differs from any
  // named caller, so agents are refused there too.
  if (!author || note.author == author) return std::nullopt;
  return "memory " + note.id + " was written by " + note.author.value_or("the person") +
         " \u2014 only its author or the person changes it";
}

Text remember(const MemoryStore& store, const RememberInput& in) {
  Note n;
  const std::string slug = slugify(in.id ? std::string_view(*in.id) : std::string_view(in.title));
  n.id = slug;
  const std::string now = time::now_rfc3339();
  auto existing = get_note(store, n.id);
  // Another author's note is never replaced by an agent: its note goes
  // under a name of its own.
  for (int at = 2; existing && refuse_stranger(*existing, in.author); ++at) {
    if (at > kAuthorIds) return fail(*refuse_stranger(*existing, in.author));
    n.id = slug + "-" + std::to_string(at);
    existing = get_note(store, n.id);
  }
  n.author = in.author;
  // Rewriting keeps the first creation time. superseded_by is not carried over, so writing a
  // retired note again makes it live.
  n.created = existing ? existing->created : now;
  n.title = in.title;
  n.kind = in.kind;
  n.scope = in.scope.empty() ? "global" : in.scope;
  n.tags = in.tags;
  n.updated = now;
  n.sources = in.sources;
  n.links = extract_links(in.body);
  n.body = std::string(text::trim(in.body));
  n.confidence = in.confidence;
  if (auto ok = save_note(store, n); !ok) return std::unexpected(ok.error());
  return n.id;
}

Done forget(const MemoryStore& store, std::string_view id) {
  if (database_mode_store()) {
    auto gone = db::pg_delete_by_key(kTable, "id", std::string(id));
    if (!gone) return fail(gone.error().message);
    if (!*gone) return fail("no such memory: " + std::string(id));
    return {};
  }
  auto path = note_path(store, id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // fs::remove returns false without an error when there is no such file, so both outcomes are
  // tested.
  if (!fs::remove(*path, ec) || ec) return fail("no such memory: " + std::string(id));
  return {};
}

Done supersede(const MemoryStore& store, std::string_view id, const std::optional<std::string>& by) {
  auto n = get_note(store, id);
  if (!n) return std::unexpected(n.error());
  if (by) {
    // Both notes are looked up before anything changes, so a refused call leaves the stored note
    // as it was.
    if (!get_note(store, *by)) return fail("no such replacement memory: " + *by);
    if (*by == id) return fail(std::string("a memory cannot supersede itself"));
    n->superseded_by = *by;
  } else {
    // The marker makes live() false, and it cannot equal an id made by slugify, which produces no
    // parentheses.
    n->superseded_by = "(retired)";
  }
  n->updated = time::now_rfc3339();
  return save_note(store, *n);
}

}  // namespace rez::memory

REZ_JSON_RECORD(rez::memory::Note);
