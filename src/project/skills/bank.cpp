// The bank's folders, the slug rule, reading skills without following links,
// listing, ranking, reading one skill and removing one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/config/lookups.hpp"
#include "project/project_store/project.hpp"
#include "project/skills/builtins.hpp"
#include "project/skills/files.hpp"
#include "project/skills/skills.hpp"
#include "store/digest/digest.hpp"
#include "store/handle/handle.hpp"
#include "v2/workspace/workspace.hpp"

namespace rez::skills {

// The record is built on the first call and kept for the life of the program, so the returned
// reference stays valid. Neither field is defaulted, and a path of the wrong JSON type is refused
// when a body is decoded.
const json::Record<SkillFile>& SkillFile::json_record() {
  static const auto r = json::record<SkillFile>("SkillFile", json::field("path", &SkillFile::path),
                                                json::field("content", &SkillFile::content));
  return r;
}

namespace {

// Exists only for the JSON form: CategoryCodec checks a word against it, while the structs keep
// the category as an optional string.
enum class SkillCategory { Native, ThirdParty };
const json::Words<SkillCategory>& json_words(SkillCategory) {
  static const json::Words<SkillCategory> w{{"native", SkillCategory::Native},
                                            {"third-party", SkillCategory::ThirdParty}};
  return w;
}

// A skill's category, held as its word: read as the enumeration (its text,
// or an object whose one key is the text and whose value is null); written
// as "third-party", or "native" for every other (a skill that names none,
// or another word in its front matter, is written as a native one).
struct CategoryCodec {
  using T = std::optional<std::string>;
  using Words = json::Codec<SkillCategory>;
  // Decodes from text. The word goes through the enumeration first, and a failed read returns
  // before out is assigned, so out keeps its former value.
  static bool read(json::TextIn& in, T& out) {
    SkillCategory c{};
    if (!Words::read(in, c)) return false;
    out = std::string(json_words(c).text(c));
    return true;
  }
  // The same steps for a value that is already parsed; both overloads leave the same canonical
  // word in out.
  static bool read(json::ValueIn& in, const json::Value& v, T& out) {
    SkillCategory c{};
    if (!Words::read(in, v, c)) return false;
    out = std::string(json_words(c).text(c));
    return true;
  }
  // Goes through category_word, so an absent category is written as "native" and not as null.
  static json::Value write(const T& c) { return json::Value(std::string(category_word(c))); }
};

}  // namespace

// The match is exact: "Third-Party" or an absent category both give "native". The views point at
// string literals, so they outlive the argument.
std::string_view category_word(const std::optional<std::string>& category) {
  return category && *category == "third-party" ? "third-party" : "native";
}

// files, category and tags may be left out of the input; slug, description and body may not. On
// output, empty files and tags are dropped, while the category is still written, as "native" when
// the skill has none.
const json::Record<Skill>& Skill::json_record() {
  static const auto r = json::record<Skill>(
      "Skill", json::field("slug", &Skill::slug), json::field("description", &Skill::description),
      json::field("body", &Skill::body), json::field("files", &Skill::files).defaulted().skip_if_empty(),
      json::field<CategoryCodec>("category", &Skill::category).defaulted(),
      json::field("tags", &Skill::tags).defaulted().skip_if_empty());
  return r;
}

// The bank rooted at the projects root itself. Its flag is true here and false for a project's
// bank, which is how the two kinds are told apart.
Bank shared_bank(const fs::path& projects_root) { return Bank{projects_root, true}; }

// Roots the bank in the project's own directory. An id that project_dir refuses comes back as its
// error, so no bank is made from it.
Result<Bank> project_bank(const fs::path& projects_root, std::string_view project_id) {
  auto dir = project::project_dir(projects_root, project_id);
  if (!dir) return std::unexpected(dir.error());
  return Bank{*dir, false};
}

// Both kinds of bank get their folder here, so a shared and a project skill differ only in the
// root above it.
fs::path skills_folder(const Bank& bank) {
  return v2::workspace_path(bank.root, "skills");
}

// The slug becomes a folder name, so this check must come before a path is joined. With '/', '.'
// and upper case excluded, a passing slug is one path component: "..", "a/b" and "Bad" all fail. A
// length of 64 passes and 65 fails.
Status validate_slug(std::string_view slug) {
  auto usable = [&] {
    if (slug.empty() || slug.size() > 64) return false;
    for (std::size_t i = 0; i < slug.size(); ++i) {
      const unsigned char c = slug[i];
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      // A '-' is accepted from the second character on: "-a" fails at i = 0, while "a-" and "a--b"
      // pass.
      if (!alnum && (i == 0 || c != '-')) return false;
    }
    return true;
  };
  if (usable()) return {};
  return fail("'" + std::string(slug) +
              "' is not a usable skill slug. Lowercase letters, digits and '-', starting with a letter or digit, up "
              "to 64 characters — 'code-review', 'rez-api'.");
}

// An exact comparison against the compiled-in slugs; it says nothing about whether the skill is
// still on disk.
bool is_builtin(std::string_view slug) {
  for (const auto& b : builtins())
    if (b.slug == slug) return true;
  return false;
}

// Built-ins come in seeding order, so the copy is sorted to give callers a stable order by slug.
std::vector<std::string> bank_slugs() {
  std::vector<std::string> out;
  for (const auto& b : builtins()) out.emplace_back(b.slug);
  std::sort(out.begin(), out.end());
  return out;
}

// Gives the path only for a valid slug and does not look at the disk; callers find out for
// themselves whether the folder exists.
Result<fs::path> skill_dir(const Bank& bank, std::string_view slug) {
  if (auto ok = validate_slug(slug); !ok) return std::unexpected(ok.error());
  return skills_folder(bank) / std::string(slug);
}

// A plain yes or no without seeding: a bad slug, a linked folder, a missing file and a linked
// SKILL.md all answer false. Callers that need the reason use read_skill_md.
bool has_skill_file(const Bank& bank, std::string_view slug) {
  if (!validate_slug(slug)) return false;
  const fs::path dir = skills_folder(bank) / std::string(slug);
  if (is_link(dir)) return false;
  std::error_code ec;
  // symlink_status describes the link itself, so a SKILL.md that links to a regular file is not
  // taken for one. On an error the status is not a regular file either, so ec needs no check.
  return fs::is_regular_file(fs::symlink_status(dir / "SKILL.md", ec));
}

std::string sha256_hex(std::string_view text) { return store::digest::sha256_hex(text); }

// ---- reading ----------------------------------------------------------------------

Result<std::string> read_skill_md(const Bank& bank, std::string_view slug) {
  auto dir = skill_dir(bank, slug);
  if (!dir) return std::unexpected(dir.error());
  const std::string s(slug);
  // The folder is checked separately because the no-follow open in read_no_follow covers only the
  // last path component; a linked folder would otherwise be walked through.
  if (is_link(*dir)) return fail("skills/" + s + " is a symlink — refusing to read through it");
  auto text = read_no_follow(*dir / "SKILL.md");
  if (text) return std::move(*text);
  if (text.error() == ELOOP) return fail("skills/" + s + "/SKILL.md is a symlink — refusing to read through it");
  // The remaining errors end up here, also a SKILL.md that is a directory or cannot be opened. The
  // "no such" wording matters: the routes answer 404 for it.
  return fail("no such skill: " + s);
}

// Names only, sorted and relative to the skill folder; read_aux fetches the contents. It works
// without a SKILL.md, since only the folder is required.
Result<std::vector<std::string>> aux_files(const Bank& bank, std::string_view slug) {
  auto dir = skill_dir(bank, slug);
  if (!dir) return std::unexpected(dir.error());
  const std::string s(slug);
  if (is_link(*dir)) return fail("skills/" + s + " is a symlink — refusing to read through it");
  std::error_code ec;
  // A missing folder also lands here, because its status is "not found" and not a directory.
  // Testing first gives a clear sentence instead of the walk's read error.
  if (!fs::is_directory(fs::symlink_status(*dir, ec))) return fail("no such skill: " + s);
  auto walked = walk_aux(*dir);
  if (!walked) return std::unexpected(walked.error());
  // One link anywhere below refuses the whole skill. The links are sorted, so the one named is the
  // same on each run.
  if (!walked->links.empty())
    return fail("skills/" + s + "/" + walked->links.front() + " is a symlink — refusing to read through it");
  return std::move(walked->files);
}

namespace {

// Lists through aux_files, then reads each name below dir, which must be the folder of the same
// bank and slug. The first failure drops what was read so far, so a caller gets all the files or
// an error.
Result<std::vector<SkillFile>> read_aux(const Bank& bank, std::string_view slug, const fs::path& dir) {
  auto paths = aux_files(bank, slug);
  if (!paths) return std::unexpected(paths.error());
  std::vector<SkillFile> out;
  out.reserve(paths->size());
  for (auto& p : *paths) {
    auto text = read_no_follow(dir / p);
    if (!text) {
      // The walk found a regular file here, but it may have been replaced by a link since, so the
      // open checks again and gives the same sentence.
      if (text.error() == ELOOP)
        return fail("skills/" + std::string(slug) + "/" + p + " is a symlink — refusing to read through it");
      return fail("read " + p + ": " + std::strerror(text.error()));
    }
    // The name is moved only now, because the error sentences above still use it.
    out.push_back(SkillFile{std::move(p), std::move(*text)});
  }
  return out;
}

}  // namespace

// Called ahead of reading in read_files, load and list, so that a fresh bank holds its built-ins
// before it is looked at. The prefix tells a seeding failure from a reading one.
Status seeded_first(const Bank& bank) {
  if (auto ok = seed(bank); !ok) return fail("seed skills: " + ok.error().message);
  return {};
}

// The skill as raw files: SKILL.md comes first with its front matter intact, then the auxiliary
// files in sorted order. load follows the same reading steps but splits the text into fields.
Result<std::vector<SkillFile>> read_files(const Bank& bank, std::string_view slug) {
  if (auto ok = seeded_first(bank); !ok) return std::unexpected(ok.error());
  auto md = read_skill_md(bank, slug);
  if (!md) return std::unexpected(md.error());
  auto aux = read_aux(bank, slug, skills_folder(bank) / std::string(slug));
  if (!aux) return std::unexpected(aux.error());
  std::vector<SkillFile> out;
  out.reserve(aux->size() + 1);
  out.push_back(SkillFile{"SKILL.md", std::move(*md)});
  for (auto& f : *aux) out.push_back(std::move(f));
  return out;
}

// Seeds, reads SKILL.md, reads the auxiliary files, then parses. A failure in the reading steps
// ends the load, while front matter that cannot be parsed does not.
Result<Skill> load(const Bank& bank, std::string_view slug) {
  if (auto ok = seeded_first(bank); !ok) return std::unexpected(ok.error());
  auto md = read_skill_md(bank, slug);
  if (!md) return std::unexpected(md.error());
  auto aux = read_aux(bank, slug, skills_folder(bank) / std::string(slug));
  if (!aux) return std::unexpected(aux.error());
  Parsed p = parse_skill_md(*md);
  Skill s;
  // The slug is the folder name asked for; a name in the front matter is not consulted.
  s.slug = std::string(slug);
  s.description = std::move(p.description);
  s.body = std::move(p.body);
  s.files = std::move(*aux);
  s.category = std::move(p.category);
  s.tags = std::move(p.tags);
  return s;
}

// A project's own copy hides the shared one, and the flag in the result tells which was used.
// Without a project id only the shared bank is asked.
Result<Sourced> get(const fs::path& projects_root, const std::optional<std::string>& project_id,
                    std::string_view slug) {
  if (project_id) {
    auto own = project_bank(projects_root, *project_id);
    if (!own) return std::unexpected(own.error());
    // Asked before loading so that only a missing copy falls through to the shared bank. Once a
    // copy is found, a failure to load it is returned and not covered up by the shared skill.
    if (has_skill_file(*own, slug)) {
      auto s = load(*own, slug);
      if (!s) return std::unexpected(s.error());
      return Sourced{std::move(*s), true};
    }
  }
  // A bad slug reaches this point too, since has_skill_file answers false for it, and load then
  // gives the slug sentence.
  auto s = load(shared_bank(projects_root), slug);
  if (!s) return std::unexpected(s.error());
  return Sourced{std::move(*s), false};
}

// ---- listing and ranking ---------------------------------------------------------

Result<std::vector<Listed>> list(const Bank& bank) {
  if (auto ok = seeded_first(bank); !ok) return std::unexpected(ok.error());
  const fs::path folder = skills_folder(bank);
  std::vector<std::string> names;
  std::error_code ec;
  // An error ends the loop without failing the listing: a folder that cannot be opened gives an
  // empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory order is unspecified, so sorting here fixes the order of the listing.
  std::sort(names.begin(), names.end());
  const json::Object seeded = read_seeded(bank);
  std::vector<Listed> out;
  for (auto& name : names) {
    auto md = read_skill_md(bank, name);
    // Entries that are not readable skills are passed over. A file such as ".removed" fails the
    // slug rule on its leading '.', and a folder without SKILL.md fails the read.
    if (!md) continue;
    auto files = aux_files(bank, name);
    // A skill with a link inside is left out of the listing, where reading it directly gives an
    // error.
    if (!files) continue;
    Parsed p = parse_skill_md(*md);
    Listed l;
    // Must come before the moves below, because it needs both the name and the full text: it
    // compares the text with the digest recorded under that name.
    l.pristine = config::digest_matches(seeded, name, *md);
    l.slug = std::move(name);
    l.description = std::move(p.description);
    l.category = std::move(p.category);
    l.tags = std::move(p.tags);
    l.files = std::move(*files);
    l.text = std::move(*md);
    l.third_party = p.third_party;
    out.push_back(std::move(l));
  }
  return out;
}

// Adds up, for each term, 3 for the slug, 2 for the description, 1 for the text and 2 for the
// tags, so one term gives at most 8. Terms must already be lower case, as split_terms makes them,
// because only the skill's side is lowered here. Matches are substrings: "test" also hits
// "latest".
int score(const Listed& skill, const std::vector<std::string>& terms) {
  const std::string slug = text::to_lower(skill.slug);
  const std::string description = text::to_lower(skill.description);
  const std::string body = text::to_lower(skill.text);
  std::vector<std::string> tags;
  tags.reserve(skill.tags.size());
  for (const auto& t : skill.tags) tags.push_back(text::to_lower(t));
  int total = 0;
  for (const auto& term : terms) {
    if (slug.find(term) != std::string::npos) total += 3;
    if (description.find(term) != std::string::npos) total += 2;
    // The text is the whole SKILL.md with its front matter, so a word of the description usually
    // counts here as well, 2 + 1 = 3.
    if (body.find(term) != std::string::npos) total += 1;
    // A tag scores once per term, however many tags hold it.
    if (std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return t.find(term) != std::string::npos; }))
      total += 2;
  }
  return total;
}

namespace {
// Cuts the lowered query at white space, so "Code  Review" gives "code" and "review". Repeated
// words are kept and therefore score twice.
std::vector<std::string> split_terms(std::string_view query) {
  const std::string lowered = text::to_lower(query);
  std::vector<std::string> terms;
  std::string_view rest = lowered;
  std::string current;
  while (!rest.empty()) {
    auto d = text::decode_step(rest);
    // A step of zero length would leave rest unchanged and loop forever, so at least one byte is
    // taken.
    const std::size_t n = d.len ? d.len : 1;
    if (text::is_whitespace(d.cp)) {
      if (!current.empty()) terms.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next term is
      // gathered.
      current.clear();
    } else {
      current.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  // The last term has no white space after it to close it.
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}
}  // namespace

// Ranks what list returns, so skills that list leaves out cannot be found here. A query without
// terms gives the whole list in slug order.
Result<std::vector<Listed>> search(const Bank& bank, std::string_view query) {
  auto all = list(bank);
  if (!all) return all;
  const auto terms = split_terms(query);
  if (terms.empty()) return all;
  std::vector<std::pair<int, Listed>> scored;
  for (auto& s : *all) {
    const int n = score(s, terms);
    // A skill that matches no term is dropped, not put last.
    if (n > 0) scored.emplace_back(n, std::move(s));
  }
  // The highest score comes first and equal scores go by slug: with b at 5, a at 3 and c at 5 the
  // order is b, c, a.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.slug < b.second.slug;
  });
  std::vector<Listed> out;
  out.reserve(scored.size());
  for (auto& [n, s] : scored) out.push_back(std::move(s));
  return out;
}

// ---- removing --------------------------------------------------------------------

Status revert(const fs::path& projects_root, const std::optional<std::string>& project_id, std::string_view slug) {
  // Without a project this removes from the shared bank; with one it touches only that project's
  // copy.
  if (!project_id) return remove(shared_bank(projects_root), slug);
  auto own = project_bank(projects_root, *project_id);
  if (!own) return std::unexpected(own.error());
  // Comes first because the slug is joined into a path just below.
  if (auto ok = validate_slug(slug); !ok) return ok;
  std::error_code ec;
  // The link's own status is used, so a dangling link still counts as an override and goes on to
  // remove.
  if (!fs::exists(fs::symlink_status(skills_folder(*own) / std::string(slug), ec)))
    return fail("'" + std::string(slug) +
                "' has no override in this project — nothing to revert (the global bank's copy is what it uses)");
  return remove(*own, slug);
}

// ---- JSON forms ------------------------------------------------------------------

json::Object skill_json(const Skill& skill) { return json::to_value(skill).as_object(); }

namespace {
// One row of the listing, without the skill's body. Both row_json overloads fill it by position,
// so the order of the fields must not change without changing them.
struct Row {
  std::string slug;
  std::string description;
  std::vector<std::string> files;
  std::optional<std::string> category;
  std::vector<std::string> tags;
  bool verbatim = false;
  static const json::Record<Row>& json_record() {
    static const auto r = json::record<Row>(
        "SkillRow", json::field("slug", &Row::slug), json::field("description", &Row::description),
        json::field("files", &Row::files).skip_if_empty(), json::field<CategoryCodec>("category", &Row::category),
        json::field("tags", &Row::tags).skip_if_empty(), json::field("verbatim", &Row::verbatim).skip_if_empty());
    return r;
  }
};
}  // namespace

// Copies the fields, so the listed skill is left intact for the caller.
json::Object row_json(const Listed& skill) {
  Row r{skill.slug, skill.description, skill.files, skill.category, skill.tags, skill.verbatim()};
  return json::to_value(r).as_object();
}

// The row for a project's own copy, made from its parsed SKILL.md. The slug comes from the caller,
// the file list stays empty and verbatim is false.
json::Object row_json(std::string slug, const Parsed& own) {
  Row r{std::move(slug), own.description, {}, own.category, own.tags, false};
  return json::to_value(r).as_object();
}

}  // namespace rez::skills

// These stand outside the namespace and name the types in full. Row sits in an unnamed namespace,
// so it can be named this way only within this source file.
REZ_JSON_RECORD(rez::skills::SkillFile);
REZ_JSON_RECORD(rez::skills::Skill);
REZ_JSON_RECORD(rez::skills::Row);
