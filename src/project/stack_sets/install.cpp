/*
 * Puts a stack's carried skills into the shared skills bank and keeps a JSON record of the hash of
 * each installed skill and of the stack version applied to each workspace. The recorded hash tells
 * an untouched skill from an edited one: the bank copy is replaced just when it still hashes to
 * what was recorded. Installing, recording and forgetting each take one mutex, read the record,
 * change it in memory and write it back if something changed. A record that does not read is
 * treated as empty and renamed aside before a new one is written.
 */
#include "project/stack_sets/install.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "project/skills/skills.hpp"
#include "project/stack_sets/report.hpp"
#include "project/stack_sets/secrets.hpp"
#include "service/logs/logs.hpp"

namespace rez::stack_sets {

// The fingerprint is stored under the key `template` and left out when there is none.
const json::Record<Applied>& Applied::json_record() {
  static const auto r = json::record<Applied>(
      "Applied", json::field("stack", &Applied::stack), json::field("version", &Applied::version),
      json::field("items", &Applied::items), json::field("template", &Applied::template_hash).skip_if_empty());
  return r;
}
const json::Record<AppliedStacks>& AppliedStacks::json_record() {
  static const auto r = json::record<AppliedStacks>("AppliedStacks",
                                                    json::field("skills", &AppliedStacks::skills).defaulted(),
                                                    json::field("spaces", &AppliedStacks::spaces).defaulted());
  return r;
}
const json::Record<FailedItem>& FailedItem::json_record() {
  static const auto r = json::record<FailedItem>("FailedItem", json::field("id", &FailedItem::id),
                                                 json::field("error", &FailedItem::error));
  return r;
}
const json::Record<InstallOutcome>& InstallOutcome::json_record() {
  static const auto r = json::record<InstallOutcome>(
      "InstallOutcome", json::field("installed", &InstallOutcome::installed),
      json::field("updated", &InstallOutcome::updated), json::field("already", &InstallOutcome::already),
      json::field("kept", &InstallOutcome::kept), json::field("notCarried", &InstallOutcome::not_carried),
      json::field("failed", &InstallOutcome::failed));
  return r;
}

}  // namespace rez::stack_sets

REZ_JSON_RECORD(rez::stack_sets::AppliedStacks);
REZ_JSON_RECORD(rez::stack_sets::Applied);
REZ_JSON_RECORD(rez::stack_sets::InstallOutcome);

namespace rez::stack_sets {

namespace {

// Guards the read, change and write of the record within this process. The three functions that
// change it take the lock themselves, and the mutex is not recursive, so none of them may call
// another. `read_record` and `write_record` do not lock, which is what lets them run under it.
std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}

// The record and whether a file was there that did not read.
std::pair<AppliedStacks, bool> read_checked(const fs::path& path) {
  // An absent file gives an empty record and false; one that cannot be opened, read or parsed
  // gives an empty record and true. `write_record` needs the difference to know when there is
  // something to keep.
  std::error_code ec;
  if (!fs::exists(path, ec)) return {{}, false};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, true};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {{}, true};
  auto r = json::read<AppliedStacks>(text);
  if (!r) return {{}, true};
  return {std::move(*r), false};
}

using Files = std::vector<std::pair<std::string, std::string>>;

// The bank copy's hash, as the carried one is computed for its kind.
Result<std::string> bank_hash(const skills::Bank& bank, std::string_view slug, bool vendored) {
  auto skill = skills::load(bank, slug);
  if (!skill) return fail(skill.error().message);
  Files files;
  if (skill->files)
    for (const auto& f : *skill->files)
      if (f.path != "SKILL.md") files.emplace_back(f.path, f.content);
  // The file order goes into the hash, so the bank's files are put in path order. The carried
  // files are hashed in the order they come and have to be in that same order for equal content to
  // match.
  std::ranges::sort(files, {}, &std::pair<std::string, std::string>::first);
  const bool verbatim = skill->category && *skill->category == "third-party";
  // If the category is gone or SKILL.md does not read, the hash is made from the parts instead.
  // That does not match a verbatim hash, so the skill counts as edited and is kept.
  if (vendored && verbatim) {
    if (auto md = skills::read_skill_md(bank, slug)) return verbatim_hash(*md, files);
  }
  return skill_hash(skill->description, skill->body, verbatim, skill->tags, files);
}

// Has to choose the same recipe as `bank_hash`. A skill of our own is hashed with no tags and as
// not verbatim, so tags a person adds in the bank make it count as edited.
std::string carried_hash(const StackSkill& skill, const CarriedSkill& c) {
  if (skill.source.kind == "vendored") return verbatim_hash(c.skill_md, c.files);
  return skill_hash(c.description, c.body, false, {}, c.files);
}

Status write_carried(const skills::Bank& bank, const StackSkill& skill, const CarriedSkill& c) {
  // What goes into the shared bank holds no secret: a finding refuses the
  // write, naming where it is and never what it is.
  json::Object texts;
  for (const auto& [p, t] : c.files) texts.push_back(p, t);
  const json::Value doc(json::Object{{"description", c.description}, {"body", c.body}, {"files", std::move(texts)}});
  if (auto hit = find_secret(doc, c.name))
    return fail(*hit + " (a skill Rez installs holds no key, project reference or URL with credentials)");
  skills::Skill s;
  s.slug = c.name;
  s.description = c.description;
  s.body = c.body;
  std::vector<skills::SkillFile> files;
  for (const auto& [p, t] : c.files) files.push_back({p, t});
  s.files = std::move(files);
  // `bank_hash` looks for this category to pick the verbatim hash on the next run.
  if (skill.source.kind == "vendored") s.category = "third-party";
  return skills::write_skill(bank, s);
}

}  // namespace

json::Value outcome_json(const InstallOutcome& o) { return json::to_value(o); }
json::Value applied_json(const Applied& a) { return json::to_value(a); }

fs::path record_path(const fs::path& root) {
  return skills::skills_folder(skills::shared_bank(root)) / ".stacks.json";
}

AppliedStacks read_record(const fs::path& path) { return read_checked(path).first; }

// Checks the old file again before replacing it. One that does not read is first renamed with a
// millisecond suffix, and if that rename fails nothing is written, so its content is not lost.
Status write_record(const AppliedStacks& record, const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (read_checked(path).second) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    fs::path aside = path;
    aside += ".bad-" + std::to_string(ms);
    fs::rename(path, aside, ec);
    if (ec) return fail("rename " + path.string() + ": " + ec.message());
    logs::warn("stack-sets", path.string() + " did not read as the stack record; kept it as " + aside.string() +
                                 " and started a new one");
  }
  return paths::write_atomic(path, json::to_json_pretty(record));
}

// Joins the parts with NUL characters so text cannot slide from one to the next: `ab` with `c` and
// `a` with `bc` hash differently. Space before the body is ignored. The results are stored in the
// record, so changing this layout would make older, untouched skills look edited and stop their
// updates.
std::string skill_hash(std::string_view description, std::string_view body, bool verbatim,
                       const std::vector<std::string>& tags, const Files& files) {
  std::string t(description);
  t += '\0';
  t += text::trim_start(body);
  t += '\0';
  t += verbatim ? "true" : "false";
  t += '\0';
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) t += '\x01';
    t += tags[i];
  }
  for (const auto& [p, x] : files) {
    t += '\0';
    t += p;
    t += '\0';
    t += x;
  }
  return skills::sha256_hex(t);
}

std::string verbatim_hash(std::string_view skill_md, const Files& files) {
  std::string t = "verbatim";
  // Appended as a char; a string literal holding just a NUL would add nothing.
  t += '\0';
  t += skill_md;
  for (const auto& [p, x] : files) {
    t += '\0';
    t += p;
    t += '\0';
    t += x;
  }
  return skills::sha256_hex(t);
}

// Sorts each skill into one of six lists, and one skill's failure does not stop the rest. Say the
// record and the bank both hold hash A and the build carries B: the skill is updated and B
// recorded. If the bank holds C instead, someone edited it, and it is kept.
Result<InstallOutcome, api::ApiError> install_skills(const fs::path& root, const StackSet& stack) {
  std::lock_guard lock(record_mutex());
  const fs::path path = record_path(root);
  AppliedStacks record = read_record(path);
  // Kept for comparison at the end, so a run that changes no entry does not touch the file.
  const AppliedStacks before = record;
  const skills::Bank bank = skills::shared_bank(root);
  auto listed = skills::list(bank);
  if (!listed) return std::unexpected(api::ApiError{500, listed.error().message});
  std::set<std::string, std::less<>> in_bank;
  for (const auto& l : *listed) in_bank.insert(l.slug);

  InstallOutcome out;
  for (const auto& skill : stack.skills) {
    auto carried = carried_skill(stack.id, skill.id);
    if (!carried) {
      out.not_carried.push_back(skill.id);
      continue;
    }
    const std::string want = carried_hash(skill, *carried);
    if (!in_bank.contains(skill.id)) {
      if (auto st = write_carried(bank, skill, *carried); !st) {
        out.failed.push_back({skill.id, st.error().message});
        continue;
      }
      record.skills[skill.id] = want;
      out.installed.push_back(skill.id);
      continue;
    }
    auto have = bank_hash(bank, skill.id, skill.source.kind == "vendored");
    if (!have) {
      out.failed.push_back({skill.id, have.error().message});
      continue;
    }
    if (*have == want) {
      // Adopts a skill that already equals the carried one but has no entry, so a later version
      // may update it.
      record.skills.try_emplace(skill.id, want);
      out.already.push_back(skill.id);
      continue;
    }
    auto entry = record.skills.find(skill.id);
    if (entry != record.skills.end() && entry->second == *have) {
      if (auto st = write_carried(bank, skill, *carried); !st) {
        out.failed.push_back({skill.id, st.error().message});
        continue;
      }
      entry->second = want;
      out.updated.push_back(skill.id);
      continue;
    }
    out.kept.push_back(skill.id);
  }
  // Skills written by this point stay in the bank even when saving the record fails and the caller
  // gets a 500.
  if (record != before)
    if (auto st = write_record(record, path); !st) return std::unexpected(api::ApiError{500, st.error().message});
  return out;
}

// Replaces the workspace's earlier entry. If stack, version, item keys and fingerprint are all the
// same, nothing is written and the answer is `Unchanged`.
Result<Recorded> record_applied(const fs::path& root, std::string_view space_id, const StackSet& stack) {
  std::lock_guard lock(record_mutex());
  const fs::path path = record_path(root);
  AppliedStacks record = read_record(path);
  Applied entry{stack.id, stack.version, item_ids(stack), settings_fingerprint(stack)};
  auto at = record.spaces.find(std::string(space_id));
  if (at != record.spaces.end() && at->second == entry) return Recorded::Unchanged;
  record.spaces[std::string(space_id)] = std::move(entry);
  if (auto st = write_record(record, path); !st) return fail(st.error().message);
  return Recorded::Written;
}

// Drops the workspace's entry alone; the skills and their hashes stay, since the bank is shared.
// An unknown id writes nothing, and a failed save is not reported to the caller.
void forget_space(const fs::path& root, std::string_view space_id) {
  std::lock_guard lock(record_mutex());
  const fs::path path = record_path(root);
  AppliedStacks record = read_record(path);
  if (record.spaces.erase(std::string(space_id)) == 0) return;
  (void)write_record(record, path);
}

}  // namespace rez::stack_sets
