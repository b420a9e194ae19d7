/*
 * Creates the template sections that a project's PRD lacks, then words the drafting agent's first
 * prompt around the outcome. seed() loads the PRD once, compares titles against that state, stores
 * each missing section as a draft and logs the batch as one changelog entry. Its SeedResult feeds
 * first_prompt(), which touches no files: it lists the project's context first, then the sections
 * to write and those to leave alone. The seed has to run first, because the prompt quotes the ids
 * of the records it created.
 */
#include "project/prd_templates/seed.hpp"

#include "base/text/text.hpp"
#include "control/doc_format/doc_format.hpp"
#include "project/changelog/changelog.hpp"
#include "project/collections/documents.hpp"
#include "project/collections/load.hpp"

namespace rez::prd_templates {

namespace {

// Applied to scope cards, technology choices and brainstorm questions separately, so each list has
// its own 24 lines.
constexpr std::size_t kListed = 24;

// Both sides of the title comparison go through this, so "  overview " in the PRD matches
// "Overview" in a template.
std::string seed_key(std::string_view title) { return text::ascii_lower(text::trim(title)); }

// Trimmed; past 500 characters, the first 500 and "…".
std::string seed_clip(std::string_view s) {
  // The limit applies after trimming, and a clipped text is 501 characters long with its ellipsis.
  const std::string_view t = text::trim(s);
  if (text::char_count(t) <= 500) return std::string(t);
  return std::string(text::truncate_chars(t, 500)) + "\u2026";
}

}  // namespace

Result<SeedResult> seed(const std::filesystem::path& root, std::string_view project, const PrdTemplate& t) {
  auto loaded = collections::load_prd(root, project);
  if (!loaded) return fail(loaded.error());
  // Returning here, before the first create, means that nothing is added to a PRD that could not
  // be read properly.
  if (loaded->fault) return fail(*loaded->fault);
  const auto& existing = loaded->doc.sections;
  SeedResult r;
  for (const TemplateSection& ts : t.sections) {
    const std::string key = seed_key(ts.title);
    // Points into the loaded document, which the creates below do not change, so it stays valid
    // for the whole pass.
    const item_file::PrdSection* match = nullptr;
    for (const auto& s : existing)
      if (seed_key(s.title) == key) {
        match = &s;
        break;
      }
    if (match) {
      // The template's title is reported, not the PRD's own spelling, and the reason is later
      // quoted in the prompt.
      r.skipped.push_back({ts.title, match->status == "approved" ? std::string("already approved — left untouched")
                                                                 : "already present (" + match->status + ")"});
      continue;
    }
    json::Object fields{{"level", static_cast<std::int64_t>(ts.level)}, {"status", "draft"}};
    // Blank guidance gives no body at all. Otherwise the guidance is escaped, so that "<tags>" is
    // stored as "\<tags>" and reads as text, not as markup.
    if (!text::trim(ts.guidance).empty())
      fields.push_back("body", "*(template stub — not yet drafted)* " + doc_format::escape_mdx(ts.guidance));
    auto made = collections::prd_create(
        root, project, json::Value(json::Object{{"title", ts.title}, {"fields", json::Value(std::move(fields))}}),
        false);
    // Sections created before the failure stay in the PRD; a later run finds them by title and
    // skips them.
    if (!made) return fail(made.error().text);
    const json::Value* id = made->find("id");
    // A record without a string id is still listed, with an empty id.
    r.seeded.push_back({id && id->is_string() ? id->as_string() : std::string(), ts.title});
  }
  // One entry with a count stands for the whole batch, and a run that only skipped writes none.
  if (!r.seeded.empty()) {
    json::Value args(json::Object{{"collection", "prd"},
                                  {"origin", "template-seed"},
                                  {"template", t.id},
                                  {"count", static_cast<std::int64_t>(r.seeded.size())}});
    if (auto ok = changelog::append(root, project, "record_create", args); !ok) return std::unexpected(ok.error());
  }
  return r;
}

std::string first_prompt(std::string_view title, const PrdTemplate& t, const std::vector<item_file::ScopeCard>& scope,
                         const std::vector<project::TechChoice>& technology,
                         const std::vector<item_file::BrainstormQuestion>& brainstorm, const SeedResult& seed) {
  std::string out = "You are drafting the PRD for \"" + std::string(title) + "\" using the \"" + t.name +
                    "\" template — " + t.description + "\n\n## What already exists\n\n";
  if (!scope.empty()) {
    out += "Scoping (`rez_scope`), in document order:\n";
    // Cards past the cap are left out without a note, so the order of the caller's list decides
    // which ones are shown.
    for (std::size_t i = 0; i < scope.size() && i < kListed; ++i) {
      const auto& c = scope[i];
      out += "- [" + c.facet + "/" + c.status + "] **" + c.title + "** — " + seed_clip(c.body.value_or("")) + "\n";
    }
    out += "\n";
  } else {
    out += "No scoping cards yet — read `rez_scope` yourself before writing anything grounded, and say so plainly if "
           "scoping still looks thin rather than inventing detail.\n\n";
  }
  std::string tech;
  std::size_t listed = 0;
  for (const auto& c : technology) {
    // Only approved choices use up the cap: an approved one that follows 30 proposals is still
    // listed.
    if (c.status != project::TechStatus::Approved || listed == kListed) continue;
    ++listed;
    tech += "- " + c.layer + ": " + c.choice + (c.why ? " — " + seed_clip(*c.why) : std::string()) + "\n";
  }
  // The lines are collected before the heading is written, so a list with nothing approved gets
  // the fallback text and not an empty block.
  if (!tech.empty())
    out += "Approved technology (`rez_records {collection:\"technology\"}`):\n" + tech + "\n";
  else
    out += "Technology: nothing approved yet — write requirements that do not silently assume a stack, or flag where a "
           "missing technology decision blocks one.\n\n";
  std::string settled;
  listed = 0;
  for (const auto& q : brainstorm) {
    // Every status other than "open" counts as settled, so deferred questions are listed too, with
    // their reason in place of an answer.
    if (q.status == "open" || listed == kListed) continue;
    ++listed;
    std::string answer;
    if (q.status == "deferred")
      answer = "deferred — " + (q.defer_reason ? seed_clip(*q.defer_reason) : std::string("no reason given"));
    else
      answer = q.body ? seed_clip(*q.body) : std::string("(resolved, no written answer)");
    settled += "- **" + q.title + "** [" + q.round + "]: " + answer + "\n";
  }
  if (!settled.empty())
    out += "Brainstorming, settled answers only (`rez_records {collection:\"brainstorm\"}`):\n" + settled + "\n";
  else
    out += "Brainstorming: no settled questions were found even though the gate reported complete — treat that as a "
           "gap and ask the human rather than inventing answers.\n\n";
  out += "## Your job\n\n";
  if (!seed.seeded.empty()) {
    out += std::to_string(seed.seeded.size()) +
           " skeleton section(s) were just seeded from the template, empty or carrying a short stub note. Fill each one "
           "in with real content grounded in the context above, then save it:\n\n    rez_record_set "
           "{collection:\"prd\", recordId:\"<id>\", fields:{body:\"...\", status:\"review\"}}\n\nLeave `status` at "
           "`review` — approving is the human's job in Plan & scope ▸ Spec, and writing `approved` from this seat is "
           "refused anyway.\n\nSections to write:\n";
    // The id comes first because the agent has to pass it as recordId when it saves the section.
    for (const auto& s : seed.seeded) out += "- " + s.id + " — " + s.title + "\n";
    out += "\n";
  } else {
    out += "Every template section already exists in this project's PRD — there is nothing new to seed.\n\n";
  }
  if (!seed.skipped.empty()) {
    out += "Sections that already exist — DO NOT overwrite these, even if you think you could improve them; a section "
           "already here, approved or not, is something a human already shaped:\n";
    // Each reason carries the section's state, so the agent can tell an approved section from a
    // draft.
    for (const auto& s : seed.skipped) out += "- " + s.title + " (" + s.reason + ")\n";
  }
  return out;
}

}  // namespace rez::prd_templates
