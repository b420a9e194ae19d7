/*
 * Answers the UI intelligence requests, in three groups. The built-in searches and design system
 * read the corpora directly; the pro routes build an argument list and pass on what the outside
 * engine prints; the project applies look up a corpus entry by id and write it into a project's
 * branding. The applies all go through change_branding, and the palette and typography ones then
 * regenerate the guide from the saved project. Lookup comes first, so an unknown corpus id is
 * refused before the project is touched.
 */
#include "ui/ui_intel/routes.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "project/project_store/project.hpp"
#include "project/styles/styles.hpp"
#include "ui/brand_guide/colour.hpp"
#include "ui/brand_guide/guide.hpp"
#include "ui/brand_guide/theme.hpp"
#include "ui/ui_intel/engine.hpp"
#include "ui/ui_intel/queries.hpp"
#include "ui/ui_intel/search.hpp"
#include "ui/ui_intel/sections.hpp"

namespace rez::ui_intel {

namespace {

// 0 becomes 1, anything above the bound becomes the bound.
std::uint64_t clamped(std::uint64_t v, std::uint64_t bound) { return v == 0 ? 1 : (v > bound ? bound : v); }

// Shared by the four domains: wraps the hits with the domain and query they answer. `total` counts
// the entries returned, after the limit was applied, not the matches in the corpus: 40 matches
// with a limit of 10 give 10.
template <class T>
Result<json::Value, api::Failure> results_of(Result<std::vector<T>> found, const std::string& domain,
                                             const std::string& query) {
  if (!found) return std::unexpected(api::error_body(500, found.error().message));
  json::Array results;
  for (const T& e : *found) results.push_back(json::to_value(e));
  json::Object o;
  o.push_back("domain", domain);
  o.push_back("query", query);
  o.push_back("total", static_cast<std::uint64_t>(found->size()));
  o.push_back("results", std::move(results));
  return json::Value(std::move(o));
}

Result<json::Value, api::Failure> search_route(api::Context&, const UiIntelSearchQuery& q) {
  const std::string domain = q.domain.value_or("ux");
  // Absent gives 10, 0 gives 1 and 50 gives 20.
  const std::size_t limit = clamped(q.limit.value_or(10), 20);
  if (domain == "ux") return results_of(search_ux(q.q, limit), domain, q.q);
  if (domain == "color") return results_of(search_palettes(q.q, limit), domain, q.q);
  if (domain == "type") return results_of(search_fonts(q.q, limit), domain, q.q);
  if (domain == "style") return results_of(search_styles(q.q, limit), domain, q.q);
  return std::unexpected(
      api::error_body(400, "unknown domain '" + domain + "'; serves 'ux', 'color', 'type', 'style'"));
}

Result<json::Value, api::Failure> design_system_route(api::Context&, const DesignSystemBody& body) {
  auto ds = design_system(body.query, body.stack, clamped(body.guidelines.value_or(5), 15));
  if (!ds) return std::unexpected(api::error_body(500, ds.error().message));
  json::Value v = json::to_value(*ds);
  // as_object() below needs an object, so the kind is checked first. The markdown is then added
  // beside the record's own fields, made from the same design system, so the two forms agree.
  if (!v.is_object()) return std::unexpected(api::error_body(500, "serialize design system: not an object"));
  v.as_object().push_back("markdown", design_system_markdown(*ds));
  return v;
}

// The outside engine's JSON, or its refusal as the route's error answer.
Result<json::Value, api::Failure> engine_answer(const std::vector<std::string>& args) {
  auto answer = run_engine(args);
  if (!answer) return std::unexpected(api::error_body(answer.error().status, answer.error().message));
  return std::move(*answer);
}

// The outside engine's arguments: the query, "--design-system", then the
// stack and the three dials when given.
std::vector<std::string> pro_arguments(const ProDesignBody& body) {
  // The query has to stay first: run_engine looks at the first argument alone when it refuses a
  // leading "-".
  std::vector<std::string> args{body.query, "--design-system"};
  if (body.stack) args.insert(args.end(), {"--stack", *body.stack});
  // An absent dial adds no flag, which leaves the value to the script. clamped() widens the small
  // integer to 64 bits, so to_string prints digits: 0 is sent as "1", 7 as "7" and 200 as "10".
  const auto dial = [&](const char* flag, const std::optional<std::uint8_t>& v) {
    if (v) args.insert(args.end(), {flag, std::to_string(clamped(*v, 10))});
  };
  dial("--variance", body.variance);
  dial("--motion", body.motion);
  dial("--density", body.density);
  return args;
}

Result<json::Value, api::Failure> pro_design_system_route(api::Context&, const ProDesignBody& body) {
  return engine_answer(pro_arguments(body));
}

// GET /api/ui-intel/pro-search: the query, the domain and the stack when
// given, and at most `limit` results (5 when absent, kept within 1 to 20).
Result<json::Value, api::Failure> pro_search_route(api::Context&, const ProSearchQuery& q) {
  // First for the same reason as in pro_arguments. The limit flag is sent even when the request
  // has none, as "5".
  std::vector<std::string> args{q.q};
  if (q.domain) args.insert(args.end(), {"--domain", *q.domain});
  if (q.stack) args.insert(args.end(), {"--stack", *q.stack});
  args.insert(args.end(), {"--max-results", std::to_string(clamped(q.limit.value_or(5), 20))});
  return engine_answer(args);
}

// ---------------------------------------------------------------- project applies
using Answer = Result<json::Value, api::Failure>;

// Passes no status, unlike the other error answers here, so error_body gets just the message to go
// by.
api::Failure by_text(const Error& e) { return api::error_body(e.message); }

// The corpus entry of this id, or the route's 400 in its words.
template <class T>
Result<T, api::Failure> entry(Result<std::optional<T>> found, std::string sentence) {
  // Two layers are taken apart: an outer error means the corpus could not be read and answers 500,
  // while an empty optional means it was read but has no such id, which is the caller's mistake
  // and answers 400.
  if (!found) return std::unexpected(api::error_body(500, found.error().message));
  if (!*found) return std::unexpected(api::error_body(400, std::move(sentence)));
  return std::move(**found);
}

// The branding of the project changed by `change`, checked, saved and
// journalled under `tool`; the change gives the entry's args.
Status change_branding(api::Context& cx, std::string_view id, std::string_view tool,
                       const std::function<json::Value(project::Branding&)>& change) {
  // An unknown project is refused before the edit starts, so `change` is not run for it.
  if (auto known = guide::project_known(cx.state().root, id); !known) return known;
  auto saved = project::edit(cx.state().root, id, tool, [&](project::Project& p) -> Result<json::Value> {
    // The change works on a copy, or on a fresh branding when the project has none. It is moved
    // back only after the palette check, so a refused change leaves the project's branding as it
    // was. The check runs for font and section changes too, so those are also refused while the
    // branding holds a palette that does not validate.
    project::Branding b = p.branding.value_or(project::Branding{});
    json::Value args = change(b);
    if (auto ok = styles::validate_palette(b); !ok) return std::unexpected(ok.error());
    p.branding = std::move(b);
    return args;
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

// POST /api/projects/:id/ui-intel/palette: the corpus palette as the
// project's palette, then the guide step; its answer with the palette's
// roles and the failing contrast pairs.
Answer apply_palette(api::Context& cx, const api::Param<"id">& id, const ApplyPaletteBody& body) {
  auto pal = entry(palette_by_id(body.palette), "no palette '" + body.palette + "'");
  if (!pal) return std::unexpected(pal.error());
  std::vector<project::Swatch> corpus;
  // The last member, the note, starts empty for each swatch. A note seen after
  // swatches_from_palette was therefore added there, and the loop over `palette` below relies on
  // that to tell derived roles from corpus ones.
  for (const auto& s : pal->swatches) corpus.push_back({s.name, s.hex, s.role, std::nullopt});
  const std::vector<project::Swatch> palette = colour_roles::swatches_from_palette(corpus);
  std::vector<brand_theme::ContrastRow> contrast;
  if (auto ok = change_branding(cx, id.value, "ui_palette_apply", [&](project::Branding& b) {
        b.palette = palette;
        // Measured inside the edit because the theme is made from the whole branding with the new
        // palette in place. A theme that cannot be made does not stop the apply; `contrast` just
        // stays empty.
        if (auto css = brand_theme::theme_css(b)) contrast = std::move(css->contrast);
        return json::Value(json::Object{{"palette", pal->id}, {"productType", pal->productType}});
      });
      !ok)
    return std::unexpected(by_text(ok.error()));
  // Must follow the edit, since the guide is made from the stored project. The palette is already
  // saved here, so an error from this step does not undo it.
  auto guide = guide::generate_for_project(cx.state().root, id.value);
  if (!guide) return std::unexpected(by_text(guide.error()));
  json::Array roles, derived;
  for (const auto& s : palette) {
    // Swatches without a role are left out of both lists, and `derived` is a subset of `roles`:
    // "primary" without a note and "accent" with one give roles [primary, accent] and derived
    // [accent].
    if (!s.role) continue;
    roles.emplace_back(*s.role);
    if (s.note) derived.emplace_back(*s.role);
  }
  json::Object out = std::move(guide->as_object());
  out.push_back("palette", json::Object{{"id", pal->id}, {"roles", std::move(roles)}, {"derived", std::move(derived)}});
  // Both keys are left out when there are no rows, so a client has to treat them as optional. When
  // present, they have one entry per row in the same order, so warnings[i] is the sentence for
  // contrast[i].
  if (!contrast.empty()) {
    json::Array warnings, rows;
    for (const auto& row : contrast) {
      warnings.emplace_back(brand_theme::contrast_warning(row));
      rows.push_back(json::to_value(row));
    }
    out.push_back("warnings", std::move(warnings));
    out.push_back("contrast", std::move(rows));
  }
  return json::Value(std::move(out));
}

// POST /api/projects/:id/ui-intel/typography: the pairing's heading and
// body faces as the project's two fonts, then the guide step.
Answer apply_pairing(api::Context& cx, const api::Param<"id">& id, const ApplyPairingBody& body) {
  auto pair = entry(pairing_by_id(body.pairing), "no font pairing '" + body.pairing + "'");
  if (!pair) return std::unexpected(pair.error());
  if (auto ok = change_branding(cx, id.value, "ui_pairing_apply", [&](project::Branding& b) {
        // Replaces the whole font list, so fonts chosen earlier are dropped. The pairing has one
        // import address for both faces, so the two entries share it.
        b.fonts = {project::FontChoice{"display", pair->heading, {}, pair->url, std::nullopt},
                   project::FontChoice{"body", pair->body, {}, pair->url, std::nullopt}};
        return json::Value(json::Object{{"pairing", pair->id}, {"name", pair->name}});
      });
      !ok)
    return std::unexpected(by_text(ok.error()));
  auto guide = guide::generate_for_project(cx.state().root, id.value);
  if (!guide) return std::unexpected(by_text(guide.error()));
  return std::move(*guide);
}

// A proposed guide section added once; {ok, added, sectionId, status}.
Answer adopt_section(api::Context& cx, std::string_view id, std::string_view tool, std::string_view arg,
                     const std::string& section_id, const std::string& title, const std::string& body) {
  // Filled in by the lambda during the edit and read again for the answer. The starting pair is
  // never sent, because a failed edit returns before that.
  std::pair<bool, project::TechStatus> added{false, project::TechStatus::Proposed};
  if (auto ok = change_branding(cx, id, tool, [&](project::Branding& b) {
        added = guide::add_section(b, section_id, title, body);
        // The args are returned whether or not the section was new, so applying the same entry
        // again answers ok with `added` false, not an error.
        return json::Value(json::Object{{std::string(arg), section_id}, {"added", added.first}});
      });
      !ok)
    return std::unexpected(by_text(ok.error()));
  return json::Value(json::Object{
      {"ok", true}, {"added", added.first}, {"sectionId", section_id}, {"status", json::to_value(added.second)}});
}

// POST /api/projects/:id/ui-intel/style
Answer apply_style(api::Context& cx, const api::Param<"id">& id, const ApplyStyleBody& body) {
  auto style = entry(style_by_id(body.style), "no UI style '" + body.style + "'");
  if (!style) return std::unexpected(style.error());
  // The corpus id doubles as the section id, which is what lets add_section recognise a style
  // applied before. The style's name becomes the title.
  return adopt_section(cx, id.value, "ui_style_apply", "style", style->id, style->name, style_section_body(*style));
}

// POST /api/projects/:id/ui-intel/apply
Answer apply_guideline(api::Context& cx, const api::Param<"id">& id, const ApplyGuidelineBody& body) {
  auto g = entry(guideline_by_id(body.guideline), "no UX guideline '" + body.guideline + "'");
  if (!g) return std::unexpected(g.error());
  // A guideline has no name, so its issue text serves as the section title.
  return adopt_section(cx, id.value, "ui_guideline_apply", "guideline", g->id, g->issue, guideline_section_body(*g));
}

}  // namespace

// Handlers are bound by path here, and their parameter types must fit the row: the GET rows take
// the two query records, the POST rows take bodies, and paths with ":id" go to handlers that also
// take api::Param<"id">.
void router(api::Routes& routes) {
  routes.get("/api/ui-intel/search", &search_route);
  routes.post("/api/ui-intel/design-system", &design_system_route);
  routes.post("/api/ui-intel/pro-design-system", &pro_design_system_route);
  // The rows of this module served later, each with the work that serves it.
  routes.get("/api/ui-intel/pro-search", &pro_search_route);
  routes.post("/api/projects/:id/ui-intel/palette", &apply_palette);
  routes.post("/api/projects/:id/ui-intel/typography", &apply_pairing);
  routes.post("/api/projects/:id/ui-intel/style", &apply_style);
  routes.post("/api/projects/:id/ui-intel/apply", &apply_guideline);
}

}  // namespace rez::ui_intel
