/*
 * Keeps each artifact as files in one folder: the HTML page, a JSON sidecar and, where they exist,
 * saved answers and a PDF. The page decides whether an artifact exists; the sidecar describes it,
 * and load writes one for a page that has none usable, so reading can write. read, list and
 * create_or_remake all go through load, and to_meta joins the sidecar with values worked out from
 * the page's bytes. hold serialises work on one artifact; load and the write functions do not take
 * it themselves but leave it to their callers.
 */
#include "artifacts/artifacts/store.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <system_error>

#include "base/filesys/regular_file.hpp"
#include "base/hash/hash.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "store/digest/digest.hpp"

namespace rez::artifacts {

const json::Record<Published>& Published::json_record() {
  using P = Published;
  static const auto r =
      json::record<P>("Published", json::field("url", &P::url), json::field("version", &P::version),
                      json::field("publishedAt", &P::published_at), json::field("sha256", &P::sha256),
                      json::field("bytes", &P::bytes));
  return r;
}

const json::Record<Sidecar>& Sidecar::json_record() {
  using S = Sidecar;
  // The same record writes the sidecar file and starts the row that to_meta returns, so a field
  // renamed here changes both the files on disk and what callers see.
  static const auto r = json::record<S>(
      "Sidecar", json::field("id", &S::id), json::field("publicId", &S::public_id),
      json::field("shortId", &S::short_id), json::field("title", &S::title),
      json::field("kind", &S::kind).skip_if_empty(), json::field("description", &S::description).skip_if_empty(),
      json::field("source", &S::source).skip_if_empty(), json::field("createdAt", &S::created_at),
      json::field("updatedAt", &S::updated_at), json::field("published", &S::published).skip_if_empty(),
      json::field("locked", &S::locked).defaulted(), json::field("lockedAt", &S::locked_at).skip_if_empty(),
      json::field("superseded", &S::superseded).defaulted());
  return r;
}

const json::Record<AnswersDoc>& AnswersDoc::json_record() {
  using A = AnswersDoc;
  static const auto r = json::record<A>(
      "AnswersDoc", json::field("answers", &A::answers).defaulted(),
      json::field("savedAt", &A::saved_at).skip_if_empty(), json::field("complete", &A::complete).defaulted(),
      json::field("artifactHash", &A::artifact_hash).skip_if_empty());
  return r;
}

void Sidecar::set_locked(bool on) {
  if (on) {
    // Locking again keeps the first lockedAt; only the step from unlocked to locked sets the time.
    if (!locked) locked_at = time::now_rfc3339();
    locked = true;
  } else {
    locked = false;
    locked_at.reset();
  }
}

// Returns a reference into row, good only while this artifact lives and row is unchanged. The
// static empty string stands in for a row without a text hash.
const std::string& Artifact::hash() const {
  static const std::string none;
  const json::Value* h = row.find("hash");
  return h && h->is_string() ? h->as_string() : none;
}

namespace {

constexpr std::size_t kHeadChars = 8192;
// 8,192 characters of at most 4 UTF-8 bytes come to 32,768 bytes, so a slice of this size holds
// all that a reader bounded by kHeadChars can look at.
constexpr std::size_t kLiveBytes = 32768;

std::string error_text(int e) { return std::error_code(e, std::generic_category()).message(); }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }


// The page as text: none when it is not a regular file's valid UTF-8.
std::optional<std::string> read_page(const fs::path& path) {
  // The limit is twice the size create_or_remake accepts, so a page put into the folder by other
  // means may be larger than one made here.
  const filesys::SmallRead r = filesys::read_regular(path, kMaxPageBytes * 2, true);
  if (!r.bytes || !text::valid_utf8(*r.bytes)) return std::nullopt;
  return r.bytes;
}

Status write_json(const fs::path& path, const json::Value& v) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (auto w = paths::write_atomic(path, json::write_pretty(v) + "\n"); !w)
    return fail("write " + path.string() + ": " + w.error().message);
  return {};
}

// A sidecar that cannot be read or parsed is none, just like a missing one, and load then writes a
// new one in its place.
std::optional<Sidecar> read_sidecar(const fs::path& folder, std::string_view id) {
  const filesys::SmallRead r = filesys::read_regular(sidecar_path(folder, id), 1 << 20, true);
  if (!r.bytes) return std::nullopt;
  auto s = json::read<Sidecar>(*r.bytes);
  if (!s) return std::nullopt;
  return std::move(*s);
}

Artifact artifact_of(const fs::path& folder, Sidecar s, std::string page) {
  Artifact a;
  a.row = to_meta(folder, s, page);
  a.sidecar = std::move(s);
  a.page = std::move(page);
  return a;
}

// Which ids a folder holds: regular .html files whose stem passes the id rule.
std::vector<std::string> page_ids(const fs::path& folder) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // symlink_status looks at the entry itself, so a link to a page is not listed.
    if (!fs::is_regular_file(it->symlink_status(kind_ec))) continue;
    const fs::path& p = it->path();
    if (text::ascii_lower(p.extension().string()) != ".html") continue;
    const std::string stem = p.stem().string();
    if (!text::valid_utf8(stem) || !check_id(stem)) continue;
    ids.push_back(stem);
  }
  // Directory order is unspecified; sorting makes list load the pages in a fixed order, and so
  // meet the same failing one first each time.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

fs::path answers_path(const fs::path& folder, std::string_view id) {
  return folder / (std::string(id) + ".answers.json");
}
fs::path pdf_path(const fs::path& folder, std::string_view id) { return folder / (std::string(id) + ".pdf"); }

std::string default_kind() { return "page"; }

std::string short_id() { return random::readable_id(8); }

// Runs of other characters become one '-', written only once a further letter or digit follows, so
// none stands at either end: 'Hello, World!' gives 'hello-world'. Bytes beyond ASCII count as such
// characters. The length is tested after a character is added, so a '-' written at length 47 makes
// the longest result 49. A title with nothing usable gives 'page'.
std::string slug(std::string_view t) {
  std::string out;
  bool gap = false;
  for (char c : t) {
    if (!ascii_alnum(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back('-');
    gap = false;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (out.size() >= 48) break;
  }
  return out.empty() ? "page" : out;
}

std::string public_id(std::string_view t, std::string_view sid) { return slug(t) + "-" + std::string(sid); }

std::optional<std::string> meta_kind(std::string_view page) {
  auto k = meta_content(page, "rez:kind");
  if (!k) return std::nullopt;
  return std::string(text::truncate_chars(text::ascii_lower(*k), 40));
}

std::optional<std::string> html_title(std::string_view page) {
  const std::string_view head = text::truncate_chars(page, kHeadChars);
  // Lowering ASCII letters keeps every byte offset, so positions found in lower cut the right
  // piece out of head with its case intact.
  const std::string lower = text::ascii_lower(head);
  const std::size_t open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  const std::size_t gt = lower.find('>', open);
  if (gt == std::string::npos) return std::nullopt;
  const std::size_t close = lower.find("</title>", gt);
  if (close == std::string::npos) return std::nullopt;
  std::string t(text::trim(head.substr(gt + 1, close - gt - 1)));
  // The ampersand goes last: '&amp;lt;' ends as the text '&lt;', while decoding it first would
  // turn the same input into '<'.
  for (auto [ref, with] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
    t = text::replace_all(t, ref, with);
  t = std::string(text::trim(t));
  if (t.empty()) return std::nullopt;
  return std::string(text::truncate_chars(t, 200));
}

std::string content_hash(std::string_view bytes) {
  char buf[17];
  return std::string(hash::to_hex16(hash::fnv1a64(bytes), buf));
}

std::string fill_template(std::string_view page, std::string_view title) {
  return text::replace_all(page, "{{title}}", escape_html(title));
}

json::Value to_meta(const fs::path& folder, const Sidecar& s, std::string_view page) {
  json::Value row = json::to_value(s);
  json::Object& o = row.as_object();
  const std::string sha = store::digest::sha256_hex(page);
  o.push_back("path", json::Value("artifacts/" + s.id + ".html"));
  o.push_back("bytes", json::Value(static_cast<std::int64_t>(page.size())));
  o.push_back("hash", json::Value(content_hash(page)));
  o.push_back("sha256", json::Value(sha));
  // An artifact without a published record is not stale; a published one is as soon as the page's
  // sha256 differs from the recorded one.
  o.push_back("stale", json::Value(s.published && s.published->sha256 != sha));
  std::error_code ec;
  if (fs::exists(pdf_path(folder, s.id), ec)) o.push_back("pdfPath", json::Value("artifacts/" + s.id + ".pdf"));
  // Pages are valid UTF-8 (a page that is not is no artifact), and the
  // head readers look at its first 8,192 characters, well inside these.
  const auto scope = live_scope(page.substr(0, std::min(page.size(), kLiveBytes)));
  o.push_back("live", json::Value(scope.has_value()));
  if (scope) o.push_back("liveScope", json::Value(*scope == LiveScope::Self ? "self" : "tree"));
  return row;
}

// Three outcomes: an error when something other than a regular file has the page's name, an empty
// optional when there is no page or it cannot be read as UTF-8, else the artifact. The id goes
// straight into paths, so it must have passed check_id; read and page_ids see to that.
Result<std::optional<Artifact>> load(const fs::path& folder, std::string_view id) {
  const fs::path html = html_path(folder, id);
  std::error_code ec;
  const auto st = fs::symlink_status(html, ec);
  if (!fs::is_regular_file(st)) {
    if (fs::exists(st)) return fail("artifacts/" + std::string(id) + ".html is not a regular file — an artifact is never a symlink");
    return std::optional<Artifact>{};
  }
  auto page = read_page(html);
  if (!page) return std::optional<Artifact>{};
  if (auto s = read_sidecar(folder, id)) {
    // The file name wins over the id in the sidecar, because later paths are built from s.id.
    s->id = std::string(id);
    if (s->short_id.empty()) s->short_id = short_id();
    if (s->public_id.empty()) s->public_id = public_id(s->title, s->short_id);
    if (text::trim(s->title).empty()) s->title = html_title(*page).value_or(std::string(id));
    return std::optional<Artifact>(artifact_of(folder, std::move(*s), std::move(*page)));
  }
  // Adoption: a page without a usable sidecar gets one.
  Sidecar s;
  s.id = std::string(id);
  s.short_id = short_id();
  s.public_id = public_id(id, s.short_id);
  s.title = html_title(*page).value_or(std::string(id));
  s.kind = meta_kind(*page).value_or(default_kind());
  s.created_at = s.updated_at = time::now_rfc3339();
  // Saved at once, so that the random short_id, and the public id made from it, are the same on
  // the next load.
  if (auto w = write_sidecar(folder, s); !w) return fail(w.error().message);
  return std::optional<Artifact>(artifact_of(folder, std::move(s), std::move(*page)));
}

Result<Artifact, api::ApiError> read(const fs::path& folder, std::string_view id) {
  if (auto ok = check_id(id); !ok) return std::unexpected(api::ApiError{400, ok.error().message});
  auto loaded = load(folder, id);
  if (!loaded) return std::unexpected(api::ApiError{400, loaded.error().message});
  if (!*loaded) return std::unexpected(api::ApiError{404, "no such artifact: " + std::string(id)});
  return std::move(**loaded);
}

Result<std::vector<Artifact>> list(const fs::path& folder) {
  std::vector<Artifact> out;
  for (const std::string& id : page_ids(folder)) {
    auto a = load(folder, id);
    // One failed load fails the whole list, while a page that is gone or unreadable by now is just
    // left out.
    if (!a) return fail(a.error().message);
    if (*a) out.push_back(std::move(**a));
  }
  std::sort(out.begin(), out.end(), [](const Artifact& a, const Artifact& b) {
    if (a.sidecar.updated_at != b.sidecar.updated_at) return a.sidecar.updated_at > b.sidecar.updated_at;
    return a.sidecar.id < b.sidecar.id;
  });
  return out;
}

Result<std::vector<std::pair<Artifact, std::optional<std::string>>>> list_made_from(const fs::path& folder,
                                                                                     std::string_view kind,
                                                                                     std::string_view prefix) {
  auto all = list(folder);
  if (!all) return fail(all.error().message);
  std::vector<std::pair<Artifact, std::optional<std::string>>> out;
  for (Artifact& a : *all) {
    if (a.sidecar.kind.value_or(default_kind()) != kind) continue;
    if (!a.sidecar.source || !a.sidecar.source->starts_with(prefix)) continue;
    // The cut at kLiveBytes may split a character, which lossy_utf8 mends before the head is
    // searched. This has to happen before a is moved from.
    const std::string head = text::lossy_utf8(std::string_view(a.page).substr(0, kLiveBytes));
    auto hash = meta_content(head, "rez:source-hash");
    out.emplace_back(std::move(a), std::move(hash));
  }
  return out;
}

Status write_page(const fs::path& path, std::string_view page) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (auto w = paths::write_atomic(path, page); !w) return fail("write " + path.string() + ": " + w.error().message);
  return {};
}

Status write_sidecar(const fs::path& folder, const Sidecar& s) {
  return write_json(sidecar_path(folder, s.id), json::to_value(s));
}

Result<AnswersDoc> read_answers(const fs::path& folder, std::string_view id) {
  const fs::path p = answers_path(folder, id);
  const filesys::SmallRead r = filesys::read_regular(p, kMaxAnswersBytes * 4, true);
  if (!r.bytes) {
    // No file means no answers yet. Other read errors fail, so that a caller does not take an
    // unreadable document for an empty one and save over it.
    if (r.error == ENOENT) return AnswersDoc{};
    return fail("read " + p.string() + ": " + error_text(r.error));
  }
  auto doc = json::read<AnswersDoc>(*r.bytes);
  if (!doc) return fail(p.string() + ": " + doc.error().message);
  return std::move(*doc);
}

Status write_answers(const fs::path& folder, std::string_view id, const AnswersDoc& doc) {
  return write_json(answers_path(folder, id), json::to_value(doc));
}

json::Value answers_view(const AnswersDoc& d) {
  return json::Value(json::Object{{"answers", d.answers.is_object() ? d.answers : json::Value(json::Object{})},
                                  {"savedAt", d.saved_at ? json::Value(*d.saved_at) : json::Value(nullptr)},
                                  {"complete", d.complete},
                                  {"artifactHash", d.artifact_hash ? json::Value(*d.artifact_hash) : json::Value(nullptr)}});
}

std::optional<api::ApiError> check_answers(const json::Value& answers) {
  // Anything but an object counts as 0 fields, yet still has to meet the size limit.
  const std::size_t n = answers.is_object() ? answers.as_object().size() : 0;
  if (n > kMaxAnsweredFields)
    return api::ApiError{400, "an artifact may hold at most " + std::to_string(kMaxAnsweredFields) +
                                  " answered fields, got " + std::to_string(n)};
  if (json::written_size(answers) > kMaxAnswersBytes)
    return api::ApiError{413, "the saved answers for one artifact may be at most " + std::to_string(kMaxAnswersBytes) +
                                  " bytes"};
  return std::nullopt;
}

Result<fs::path> pdf_out_path(const fs::path& project_folder, const std::optional<std::string>& out,
                              const fs::path& folder, std::string_view id) {
  const std::string_view o = out ? text::trim(*out) : std::string_view{};
  if (o.empty()) return pdf_path(folder, id);
  const fs::path given{std::string(o)};
  if (given.is_absolute()) return given;
  const std::string refusal = "a relative out path is project-relative and may not escape the project";
  // Refuses '..' anywhere in the text, so a plain name such as 'a..b.pdf' is refused too.
  if (o.find("..") != std::string_view::npos) return fail(refusal);
  const fs::path joined = (project_folder / given).lexically_normal();
  const fs::path base = project_folder.lexically_normal();
  // Compares part by part, not as text: with the base /work/app, /work/app/out/x.pdf matches every
  // part of it, while /work/app2/x.pdf fails at app2, which a text prefix would let through.
  auto b = base.begin(), j = joined.begin();
  for (; b != base.end(); ++b, ++j) {
    if (b->empty()) continue;  // a trailing separator
    if (j == joined.end() || *b != *j) return fail(refusal);
  }
  return joined;
}

// Artifacts are spread over 64 mutexes by the hash of their path, so the same path gets the same
// mutex and two different ones may share one. A thread that holds one artifact must not ask for a
// second: on a shared mutex it would wait for itself. The lock lasts as long as the returned
// object and covers this process only.
std::unique_lock<std::mutex> hold(const fs::path& folder, std::string_view id) {
  static std::array<std::mutex, 64> stripes;
  const std::uint64_t h = hash::fnv1a64((folder / std::string(id)).string());
  return std::unique_lock<std::mutex>(stripes[h % stripes.size()]);
}

// Artifacts are matched by kind and source: the first match is made again under its old id,
// otherwise a new one is created. The makers mutex spans both the search and the write, so two
// calls for the same source cannot both find nothing and create two. It is taken before hold.
Result<Made, api::ApiError> create_or_remake(const fs::path& folder, const NewArtifact& n) {
  static std::mutex makers;
  std::lock_guard one(makers);
  if (n.html.size() > kMaxPageBytes)
    return std::unexpected(api::ApiError{413, "an artifact may be at most " + std::to_string(kMaxPageBytes) + " bytes"});
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(api::ApiError{400, ec.message()});
  auto all = list(folder);
  if (!all) return std::unexpected(api::ApiError{400, all.error().message});
  const std::string now = time::now_rfc3339();
  for (Artifact& a : *all) {
    // list gives the latest updated first, so with several matches that one is remade. A sidecar
    // without a source matches nothing.
    if (a.sidecar.kind.value_or(default_kind()) != n.kind || a.sidecar.source != n.source) continue;
    auto held = hold(folder, a.sidecar.id);
    if (a.sidecar.locked)
      return std::unexpected(api::ApiError{409, "the artifact " + a.sidecar.id + " made from " + n.source +
                                                    " is locked: unlock it to make it again"});
    // Starting from the old sidecar keeps the ids, createdAt and the published record, so a
    // changed page shows as stale instead of unpublished.
    Sidecar s = a.sidecar;
    s.title = n.title;
    s.description = n.description;
    s.updated_at = now;
    if (auto w = write_page(html_path(folder, s.id), n.html); !w) return std::unexpected(api::ApiError{400, w.error().message});
    if (auto w = write_sidecar(folder, s); !w) return std::unexpected(api::ApiError{400, w.error().message});
    return Made{artifact_of(folder, std::move(s), n.html), true};
  }
  Sidecar s;
  s.short_id = short_id();
  s.id = slug(n.title) + "-" + s.short_id;
  if (auto ok = check_id(s.id); !ok) return std::unexpected(api::ApiError{400, ok.error().message});
  auto held = hold(folder, s.id);
  // symlink_status also finds a dangling link, which a check that follows links would report as
  // absent.
  if (fs::exists(fs::symlink_status(html_path(folder, s.id), ec)))
    return std::unexpected(api::ApiError{409, "an artifact '" + s.id + "' already exists"});
  s.public_id = public_id(n.title, s.short_id);
  s.title = n.title;
  s.kind = n.kind;
  s.description = n.description;
  s.source = n.source;
  s.created_at = s.updated_at = now;
  // The page goes first: a page without its sidecar is adopted by load, whereas a sidecar alone
  // would not be listed.
  if (auto w = write_page(html_path(folder, s.id), n.html); !w) return std::unexpected(api::ApiError{400, w.error().message});
  if (auto w = write_sidecar(folder, s); !w) return std::unexpected(api::ApiError{400, w.error().message});
  return Made{artifact_of(folder, std::move(s), n.html), false};
}

}  // namespace rez::artifacts
