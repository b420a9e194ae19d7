#pragma once
// The skills bank: one folder per skill holding its SKILL.md (front matter,
// then a Markdown body) and optional auxiliary files. The shared bank lives
// beside the workspace documents of the projects root and carries the
// built-in skills, seeded into it before every operation; each project may
// keep override copies in its own bank, which never seeds.
//
// Every failure is a sentence for the person. Symbolic links are never
// followed: a linked skill folder, SKILL.md or auxiliary file is refused on
// read and on write.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::skills {

namespace fs = std::filesystem;

struct SkillFile {
  std::string path;  // relative to the skill folder, '/' separated
  std::string content;
  bool operator==(const SkillFile&) const = default;
  static const json::Record<SkillFile>& json_record();
};

// A skill read or written whole.
struct Skill {
  std::string slug;
  std::string description;
  std::string body;
  // On write an absent list leaves the auxiliary files as they are; a read
  // always gives the list.
  std::optional<std::vector<SkillFile>> files;
  std::optional<std::string> category;  // "native" or "third-party"
  std::vector<std::string> tags;
  bool operator==(const Skill&) const = default;
  static const json::Record<Skill>& json_record();
};

// A bank: its root folder and whether it seeds the built-ins (only the
// shared bank does).
struct Bank {
  fs::path root;
  bool seeds = false;
};

// The shared bank of a projects root.
Bank shared_bank(const fs::path& projects_root);
// The override store of a project: the projects root joined with the id,
// after the project id rule.
Result<Bank> project_bank(const fs::path& projects_root, std::string_view project_id);

// The folder the bank's skills live in: "skills" under the root, or
// "workspace/skills" when the root holds the workspace layout.
fs::path skills_folder(const Bank& bank);

// The slug rule: 1 to 64 characters, the first a lowercase ASCII letter or
// a digit, the others lowercase ASCII letters, digits or '-'.
Status validate_slug(std::string_view slug);
bool is_builtin(std::string_view slug);
// The slugs of every built-in skill, sorted by bytes: the skills a new
// project starts with.
std::vector<std::string> bank_slugs();

// <skills folder>/<slug>, or the slug refusal.
Result<fs::path> skill_dir(const Bank& bank, std::string_view slug);
// Whether <skills folder>/<slug>/SKILL.md is a regular file (no link).
bool has_skill_file(const Bank& bank, std::string_view slug);

// ---- front matter -------------------------------------------------------------

struct Parsed {
  std::string description;
  std::optional<std::string> category;
  std::vector<std::string> tags;
  bool third_party = false;
  std::string body;
};
// The front matter between "---" lines (description, category, tags) and
// the body after it. A text without front matter is all body.
Parsed parse_skill_md(std::string_view text);
// The SKILL.md text a skill is written as.
std::string render_skill_md(const Skill& skill);
// One value of the front matter (a tag of the "tags: [...]" line, the
// description) in double quotes: a backslash written twice, a double quote
// after a backslash; a line break becomes a space and a carriage return is
// dropped, so the value stays on its line.
std::string tag_item(std::string_view value);

// ---- bookkeeping ------------------------------------------------------------------

// The sorted slugs of skills/.removed (empty when missing).
std::vector<std::string> read_removed(const Bank& bank);
// Adds the slug to .removed (sorted, no duplicates).
Status add_removed(const Bank& bank, std::string_view slug);
// Drops the slug from .removed when it is there.
Status revoke_removed(const Bank& bank, std::string_view slug);
// skills/.seeded.json as a slug -> SHA-256 map; missing or bad reads empty.
json::Object read_seeded(const Bank& bank);
// Under one process-wide lock: sets the slug's hash, or drops it when no
// hash is given, and rewrites the file whole.
Status record_seeded_hash(const Bank& bank, std::string_view slug, const std::optional<std::string>& hash);

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view text);

// ---- operations ------------------------------------------------------------------

// Installs missing built-ins, updates unedited seeded copies, never brings
// back a removed one. Does nothing for a bank that does not seed.
Status seed(const Bank& bank);

struct Listed {
  std::string slug;
  std::string description;
  std::optional<std::string> category;
  std::vector<std::string> tags;
  std::vector<std::string> files;  // auxiliary, sorted
  std::string text;                // the SKILL.md text
  bool pristine = false;           // SKILL.md is what seeding last wrote
  bool third_party = false;
  bool verbatim() const { return pristine || third_party; }
};

// Every skill of the bank by slug in byte order; "seed skills: <error>"
// when seeding failed.
Result<std::vector<Listed>> list(const Bank& bank);
// The listing ranked against the query: per term 3 for the slug, 2 for the
// description, 1 for the SKILL.md text, 2 when any tag holds it.
Result<std::vector<Listed>> search(const Bank& bank, std::string_view query);
// Each skill's score against the lowered terms (0: not a match).
int score(const Listed& skill, const std::vector<std::string>& terms);

Result<std::string> read_skill_md(const Bank& bank, std::string_view slug);
// The auxiliary files: every regular file below the skill folder but the
// top-level SKILL.md, relative, sorted; a link anywhere is refused.
Result<std::vector<std::string>> aux_files(const Bank& bank, std::string_view slug);
// SKILL.md first, then the auxiliary files.
Result<std::vector<SkillFile>> read_files(const Bank& bank, std::string_view slug);
// The whole skill of one bank (seeded first when it seeds).
Result<Skill> load(const Bank& bank, std::string_view slug);

// A skill with where it came from.
struct Sourced {
  Skill skill;
  bool from_project = false;
};
// With a project id the project's override when it has one, else the
// shared bank's copy.
Result<Sourced> get(const fs::path& projects_root, const std::optional<std::string>& project_id,
                    std::string_view slug);

// Writes a skill whole: SKILL.md from its description and body, and, when
// the list is given, exactly those auxiliary files.
Status write_skill(const Bank& bank, const Skill& skill);
// Into the project's override store with a project id, else the shared bank.
Status save(const fs::path& projects_root, const std::optional<std::string>& project_id, const Skill& skill);

// Removes the skill folder; a built-in removed from a seeding bank is
// remembered in .removed and never seeded again.
Status remove(const Bank& bank, std::string_view slug);
// Without a project id: remove from the shared bank. With one: remove the
// project's override, refused when it has none.
Status revert(const fs::path& projects_root, const std::optional<std::string>& project_id, std::string_view slug);

// ---- JSON forms ----------------------------------------------------------------

// "third-party" for a third-party skill, else "native".
std::string_view category_word(const std::optional<std::string>& category);
// {slug, description, body, files (when listed, [] when listed empty),
// category, tags (when not empty)}.
json::Object skill_json(const Skill& skill);
// A listing row: {slug, description, files (when any), category, tags (when
// any), verbatim (when true)}.
json::Object row_json(const Listed& skill);
// The row of a project's own copy of a skill, from its front matter.
json::Object row_json(std::string slug, const Parsed& own);

}  // namespace rez::skills
