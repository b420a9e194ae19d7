/*
 * Merges the templates compiled into the program with those of a user file, and edits that file.
 * Both sources pass through parse_catalogue(), which leaves builtin false; catalogue() then sets
 * it on the bundled ones and keeps the entries that validate() accepts. Nothing is cached, so a
 * save or removal shows in the next catalogue() call. Saving and removing both load the whole user
 * file, change the list and write it back.
 */
#include "project/prd_templates/prd_templates.hpp"

#include <algorithm>

#include "base/env/env.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::prd_templates {

extern const char* const kBundledCatalogue;

namespace {

// 8 MiB (8,388,608 bytes), the limit handed to the read of the user file.
constexpr std::uint64_t kMaxUserFileBytes = 8u << 20;

struct CatalogueFile {
  std::vector<PrdTemplate> templates;
  static const json::Record<CatalogueFile>& json_record() {
    // Defaulted, so an object without "templates" reads as an empty list instead of an error.
    static const auto r = json::record<CatalogueFile>("CatalogueFile", json::field("templates", &CatalogueFile::templates).defaulted());
    return r;
  }
};

// One to 64 characters, and the first may not be a hyphen: "a-1" passes, while "-a", "A" and ""
// fail.
bool id_ok_prd(std::string_view id) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return !id.empty() && id.size() <= 64 && lower_or_digit(id.front()) &&
         std::all_of(id.begin(), id.end(), [&](char c) { return lower_or_digit(c) || c == '-'; });
}

// Replaces the whole user file, so the caller must pass every template that is to stay in it. The
// flag is cleared on a copy, which leaves the caller's list unchanged.
Status write_user_file_prd(const std::vector<PrdTemplate>& templates) {
  CatalogueFile f{templates};
  for (auto& t : f.templates) t.builtin = false;
  const auto path = user_file_path();
  // The configuration folder may not exist before the first save.
  if (auto ok = paths::create_dirs(path.parent_path()); !ok) return fail(ok.error().message);
  if (auto ok = paths::write_atomic(path, json::to_json_pretty(f) + "\n"); !ok) return fail(ok.error().message);
  return {};
}

}  // namespace

const json::Record<TemplateSection>& TemplateSection::json_record() {
  static const auto r = json::record<TemplateSection>(
      "TemplateSection", json::field("title", &TemplateSection::title), json::field("level", &TemplateSection::level),
      json::field("guidance", &TemplateSection::guidance));
  return r;
}

const json::Record<PrdTemplate>& PrdTemplate::json_record() {
  static const auto r = json::record<PrdTemplate>(
      "PrdTemplate", json::field("id", &PrdTemplate::id), json::field("name", &PrdTemplate::name),
      json::field("description", &PrdTemplate::description), json::field("sections", &PrdTemplate::sections),
      json::field("builtin", &PrdTemplate::builtin).defaulted().write_only());
  return r;
}

std::filesystem::path user_file_path() {
  if (auto p = env::raw("REZ_PRD_TEMPLATES")) return *p;
  return paths::rez_config_dir() / "prd-templates.json";
}

// Stops at the first broken rule, with the id checked first. Names and titles are trimmed before
// the test, so one made only of spaces counts as empty.
Status validate(const PrdTemplate& t) {
  const std::string q = "'" + t.id + "'";
  if (!id_ok_prd(t.id)) return fail(q + " is not a usable template id — lowercase letters, digits, '-' only");
  if (text::trim(t.name).empty()) return fail(q + " has no name");
  if (t.sections.empty()) return fail(q + " has no sections — a template with nothing to seed is not one");
  for (const auto& s : t.sections) {
    if (text::trim(s.title).empty()) return fail(q + " has a section with no title");
    if (s.level != 1 && s.level != 2)
      return fail(q + " section '" + s.title + "' has level " + std::to_string(s.level) +
                  " — a PRD section is level 1 (a heading) or 2 (a requirement)");
  }
  return {};
}

Result<std::vector<PrdTemplate>> parse_catalogue(std::string_view text) {
  auto f = json::read<CatalogueFile>(text);
  if (!f) return fail(f.error().text());
  for (auto& t : f->templates) t.builtin = false;
  // The list is a member of the local result, so without the move it would be copied.
  return std::move(f->templates);
}

Result<std::vector<PrdTemplate>> load_user_file() {
  const auto path = user_file_path();
  std::error_code ec;
  // Having no user file is the normal state and gives an empty list. The error_code overload keeps
  // the check from throwing.
  if (!std::filesystem::exists(path, ec)) return std::vector<PrdTemplate>{};
  auto r = filesys::read_regular(path, kMaxUserFileBytes, false);
  if (!r.bytes) return fail(path.string() + ": " + std::generic_category().message(r.error));
  auto parsed = parse_catalogue(*r.bytes);
  if (!parsed) return fail(path.string() + ": " + parsed.error().message);
  return parsed;
}

Catalogue catalogue() {
  Catalogue c;
  // A bundled text that does not parse becomes a warning, and the user's templates are still read
  // below.
  if (auto bundled = parse_catalogue(kBundledCatalogue); !bundled) {
    c.warnings.push_back("prd-templates.json (bundled): " + bundled.error().message);
  } else {
    for (auto& t : *bundled) {
      t.builtin = true;
      if (auto ok = validate(t); !ok)
        c.warnings.push_back("prd-templates.json (bundled): " + ok.error().message);
      else
        c.templates.push_back(std::move(t));
    }
  }
  const auto path = user_file_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return c;
  auto user = load_user_file();
  if (!user) {
    c.warnings.push_back(user.error().message);
    return c;
  }
  for (auto& t : *user) {
    if (auto ok = validate(t); !ok) {
      c.warnings.push_back(path.string() + ": " + ok.error().message);
      continue;
    }
    // An override takes over the slot of the template it replaces, so a user "lean" stays second
    // after "standard". The search also covers user templates added earlier in this loop, so of
    // two with the same id the later one wins.
    auto same = std::find_if(c.templates.begin(), c.templates.end(), [&](const PrdTemplate& b) { return b.id == t.id; });
    if (same != c.templates.end())
      *same = std::move(t);
    else
      c.templates.push_back(std::move(t));
  }
  return c;
}

std::vector<std::string> catalogue_ids() {
  std::vector<std::string> ids;
  // The loop binds to a member of the temporary Catalogue, which keeps the whole temporary alive
  // until the loop ends.
  for (const auto& t : catalogue().templates) ids.push_back(t.id);
  return ids;
}

Status check_id(std::string_view id) {
  const std::vector<std::string> ids = catalogue_ids();
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return {};
  return fail("'" + std::string(id) + "' is not a known PRD template — pick one of: " + text::join(ids));
}

// The template is validated before the file is touched, and a user file that does not load ends
// the save, so its content is not overwritten. Older entries with the id are dropped and the new
// one goes last, so saving a user-only template again moves it to the end.
Result<PrdTemplate> save_user_template(PrdTemplate t) {
  if (auto ok = validate(t); !ok) return std::unexpected(ok.error());
  auto user = load_user_file();
  if (!user) return std::unexpected(user.error());
  std::erase_if(*user, [&](const PrdTemplate& u) { return u.id == t.id; });
  t.builtin = false;
  user->push_back(t);
  if (auto ok = write_user_file_prd(*user); !ok) return std::unexpected(ok.error());
  return t;
}

Status remove_user_template(std::string_view id) {
  auto user = load_user_file();
  if (!user) return std::unexpected(user.error());
  const std::size_t removed = std::erase_if(*user, [&](const PrdTemplate& u) { return u.id == id; });
  // The id is not in the user file at this point, so finding it in the catalogue means that it is
  // a bundled template. That case gets its own message, apart from an unknown id.
  if (removed == 0) {
    const auto ids = catalogue_ids();
    if (std::find(ids.begin(), ids.end(), id) != ids.end())
      return fail("'" + std::string(id) +
                  "' comes from the bundled catalogue with no user override — nothing to remove (save a template "
                  "with this id to override it first)");
    return fail("no such PRD template: " + std::string(id));
  }
  return write_user_file_prd(*user);
}

}  // namespace rez::prd_templates

REZ_JSON_RECORD(rez::prd_templates::TemplateSection);
REZ_JSON_RECORD(rez::prd_templates::PrdTemplate);
