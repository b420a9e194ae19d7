/*
 * Writes a style guide from a project's branding and merges it with the guide already stored. The
 * section texts are mostly fixed, with colours, fonts and missing icons filled in; the merge
 * matches sections by id and keeps status and note where the text is unchanged. For a stored
 * project this happens inside one project edit, and the caller gets the guide and the ids that
 * need a new decision. Ids therefore have to stay stable. Adding a single section only changes the
 * branding passed in; storing it is left to the caller.
 */
#include "ui/brand_guide/guide.hpp"

#include "base/json/record.hpp"
#include "base/text/fill.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "project/project_store/project.hpp"
#include "project/styles/styles.hpp"

namespace rez::guide {

namespace {

using project::GuideSection;

// An exact comparison, so callers lower the value first and keep the word lists in lower case.
bool any_of(std::string_view v, const std::vector<std::string_view>& words) {
  for (auto w : words)
    if (v == w) return true;
  return false;
}

// The first font with exactly this role wins; "system-ui" stands in when none has it, so the type
// section can still name a family.
std::string family_of(const std::vector<project::FontChoice>& fonts, std::string_view role) {
  for (const auto& f : fonts)
    if (f.role == role) return f.family;
  return "system-ui";
}

// New sections start as Proposed with no note; `regenerate` puts earlier values back where they
// still apply.
GuideSection section(std::string id, std::string title, std::string body) {
  return GuideSection{std::move(id), std::move(title), std::move(body), project::TechStatus::Proposed, std::nullopt};
}

}  // namespace

// Three passes from the strongest match to the weakest: exact role, name, start of the role. An
// exact role on the last swatch beats a matching name on the first. Within a pass the palette's
// order decides, not the order of the words.
std::optional<std::string> pick_swatch(const std::vector<project::Swatch>& palette,
                                       const std::vector<std::string_view>& roles,
                                       const std::vector<std::string_view>& names,
                                       const std::vector<std::string_view>& prefixes) {
  for (const auto& s : palette)
    if (any_of(text::ascii_lower(s.role.value_or("")), roles)) return s.hex;
  for (const auto& s : palette)
    for (auto n : names)
      if (text::ascii_iequals(s.name, n)) return s.hex;
  // The last resort catches longer roles: "button-hover" starts with "button" and can serve as the
  // accent.
  for (const auto& s : palette) {
    const std::string role = text::ascii_lower(s.role.value_or(""));
    for (auto p : prefixes)
      if (role.starts_with(p)) return s.hex;
  }
  return std::nullopt;
}

// The bodies hold no time or other passing value, because `regenerate` compares them as text; a
// date inside one would reopen that section on every run. The time goes into `generated_at` alone.
project::StyleGuide generate(const project::Branding& b) {
  const std::string ink = pick_swatch(b.palette, {"foreground", "text"}, {"ink", "text", "foreground"},
                                      {"text", "foreground", "body"})
                              .value_or("#111111");
  // Background and surface count equally here, so whichever the palette lists first becomes the
  // paper.
  const std::string paper = pick_swatch(b.palette, {"background", "surface"}, {"paper", "background", "surface", "page"},
                                        {"the page", "background", "surface", "canvas"})
                                .value_or("#ffffff");
  // Left optional, unlike ink and paper: a missing accent is stated in the guide instead of being
  // replaced by a colour the palette does not have.
  const auto accent = pick_swatch(b.palette, {"primary", "accent", "brand"}, {"accent", "primary", "brand", "signal"},
                                  {"accent", "primary", "brand", "button"});
  // Part of the colour section's body, so naming an accent later changes that body and reopens the
  // section if it was already decided.
  const std::string accent_line =
      accent ? text::fill("Accent `{}` is reserved for the single most important action on a screen \u2014 if two things are "
                    "accented, neither is.",
                    {*accent})
             : "**No accent is named in the palette.** Give one swatch the role `primary` (or name it Accent) and "
               "regenerate \u2014 until then there is no colour to reserve for the most important action on a screen.";
  project::StyleGuide g;
  g.sections.push_back(section(
      "colour", "Colour",
      text::fill("Ink `{}` on paper `{}`. {}\n\nEvery other surface is paper. Do not introduce greys that are not in the "
           "palette; use the muted tone at reduced opacity instead, so a change to the palette reaches everything.",
           {ink, paper, accent_line})));
  g.sections.push_back(section(
      "type", "Type",
      text::fill("Display: **{}**. Body: **{}**.\n\nTwo sizes of display and two of body. A third size is almost always a "
           "weight change in disguise, and the scale is what keeps unrelated screens looking related.\n\nBody copy "
           "sets at 16px minimum \u2014 this is read on phones, outdoors.",
           {family_of(b.fonts, "display"), family_of(b.fonts, "body")})));
  // This section and the next two take nothing from the branding, so palette changes leave their
  // status alone. Rewording them here does not: stored guides with a decided status go back to
  // Proposed at their next regeneration.
  g.sections.push_back(section(
      "space", "Spacing and shape",
      "A 4px base: 4, 8, 12, 16, 24, 32, 48. Nothing between those steps.\n\nOne radius, used everywhere something is "
      "a surface; zero radius on anything full-bleed. Two radii on one screen reads as two design systems.\n\nSpace "
      "belongs to the thing above it, not below \u2014 margin-top only \u2014 so removing an element never leaves a "
      "hole."));
  g.sections.push_back(section(
      "states", "States",
      "Every interactive element has hover, focus-visible, active and disabled, and focus is never removed \u2014 it "
      "is the only way some people navigate.\n\nFocus is a 2px outline in the accent, offset by 2px, never a colour "
      "change alone.\n\nDisabled is reduced opacity plus `cursor: default`, never a grey that could be mistaken for a "
      "colour."));
  g.sections.push_back(section(
      "motion", "Motion",
      "150ms on colour and opacity, nothing else by default. No transition on layout \u2014 a moving button is a "
      "button you miss.\n\nHonour `prefers-reduced-motion` by disabling all of it. This is not a nicety; for some "
      "people motion causes nausea."));
  // Without assets no such section is generated; one stored earlier is then kept unchanged by
  // `regenerate`, like other sections it does not produce.
  if (!b.assets.empty()) {
    std::vector<std::string> missing;
    // The list follows the order of the slots, and filling one shortens it, which changes the body
    // and so counts as a new text.
    for (const auto& slot : styles::icon_slots())
      if (const styles::IconSlot s = styles::icon_slot(slot, b.assets); !s.present) missing.emplace_back(s.slot);
    g.sections.push_back(section(
        "assets", "Assets",
        missing.empty()
            ? "Every publishing icon is present. Regenerate them all from the 512\u00d7512 source rather than editing "
              "sizes individually."
            : "Still missing: " + text::join(missing, ", ") +
                  ". Generate them from the 512\u00d7512 source with `magick icon-512x512.png -resize <size> "
                  "icon-<size>.png`; hand-made sizes drift."));
  }
  g.generated_at = time::now_rfc3339();
  return g;
}

// Replaces the guide in `branding` and returns the ids of sections that had left Proposed but
// whose text has changed since.
std::vector<std::string> regenerate(project::Branding& branding) {
  project::StyleGuide fresh = generate(branding);
  const std::vector<GuideSection> stored = branding.guide ? branding.guide->sections : std::vector<GuideSection>{};
  std::vector<std::string> reopened;
  for (auto& s : fresh.sections) {
    for (const auto& old : stored) {
      if (old.id != s.id) continue;
      // Same text, so the earlier decision still holds; the title and the place in the guide come
      // from the fresh section.
      if (old.body == s.body) {
        s.status = old.status;
        s.note = old.note;
      } else if (old.status != project::TechStatus::Proposed) {
        // The fresh section is already Proposed and the old note is dropped with the old text. One
        // that was still Proposed loses no decision and is not reported.
        reopened.push_back(s.id);
      }
      // Only the first stored section with this id counts.
      break;
    }
  }
  // Sections the generator does not produce, such as those from `add_section`, go to the end in
  // their stored order. The check runs over the growing list, so an id repeated among them is kept
  // once.
  for (const auto& old : stored) {
    bool present = false;
    for (const auto& s : fresh.sections) present = present || s.id == old.id;
    if (!present) fresh.sections.push_back(old);
  }
  branding.guide = std::move(fresh);
  return reopened;
}

// Returns whether the section was added, and its status. An id already in use changes nothing and
// gives false with the status of the section that holds it.
std::pair<bool, project::TechStatus> add_section(project::Branding& branding, std::string id, std::string title,
                                                 std::string body) {
  // Work on a copy, written back only once the section is in.
  project::StyleGuide g = branding.guide.value_or(project::StyleGuide{});
  for (const auto& s : g.sections)
    if (s.id == id) return {false, s.status};
  // Set only for a guide without a time, such as a new one; adding to a generated guide keeps the
  // time of its generation.
  if (g.generated_at.empty()) g.generated_at = time::now_rfc3339();
  g.sections.push_back(section(std::move(id), std::move(title), std::move(body)));
  branding.guide = std::move(g);
  return {true, project::TechStatus::Proposed};
}

// A failed lookup passes its own error on, while a lookup that succeeds and finds nothing becomes
// the "no such project" sentence.
Status project_known(const std::filesystem::path& root, std::string_view id) {
  auto there = project::exists(root, id);
  if (!there) return std::unexpected(there.error());
  if (!*there) return fail("no such project: " + std::string(id));
  return {};
}

Result<json::Value> generate_for_project(const std::filesystem::path& root, std::string_view id) {
  if (auto known = project_known(root, id); !known) return std::unexpected(known.error());
  // Lives outside the edit because the ids are needed again for the reply, and `saved` is read
  // only for the project's branding. The callback assigns it rather than appending, so it holds
  // the ids of one run.
  std::vector<std::string> reopened;
  auto saved = project::edit(root, id, "guide_generate", [&](project::Project& p) -> Result<json::Value> {
    // The copy reaches the project only after the palette passes validation; on an error `p` keeps
    // the branding it had.
    project::Branding b = p.branding.value_or(project::Branding{});
    reopened = regenerate(b);
    if (auto ok = styles::validate_palette(b); !ok) return std::unexpected(ok.error());
    p.branding = std::move(b);
    json::Array ids;
    for (const auto& r : reopened) ids.emplace_back(r);
    return json::Value(json::Object{{"reopened", std::move(ids)}});
  });
  if (!saved) return std::unexpected(saved.error());
  json::Array ids;
  for (const auto& r : reopened) ids.emplace_back(r);
  // The conditional makes a temporary optional, which the const reference keeps alive to the end
  // of the function. Without a guide the reply carries a default `json::Value` in its place.
  const auto& guide = saved->branding ? saved->branding->guide : std::nullopt;
  return json::Value(json::Object{{"guide", guide ? json::to_value(*guide) : json::Value()}, {"reopened", std::move(ids)}});
}

}  // namespace rez::guide
