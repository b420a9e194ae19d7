/*
 * Turns the JSON text of the release notes into a Catalogue and holds the one built-in copy. The
 * json_record functions tie JSON keys to struct members, read_catalogue uses them to parse a given
 * text, and catalogue() applies it to the built-in text on first use.
 */
#include "control/release_notes/catalogue.hpp"

#include "base/json/record.hpp"

namespace rez::release_notes {

// A const pointer at namespace scope would have internal linkage by default; extern makes this a
// declaration of a text defined elsewhere.
extern const char* const kReleaseNotesJson;

const json::Record<Release>& Release::json_record() {
  static const auto r = json::record<Release>("Release", json::field("version", &Release::version),
                                              json::field("date", &Release::date),
                                              json::field("state", &Release::state));
  return r;
}

const json::Record<Feature>& Feature::json_record() {
  using F = Feature;
  static const auto r = json::record<F>("Feature", json::field("id", &F::id), json::field("title", &F::title),
                                        json::field("text", &F::text), json::field("area", &F::area),
                                        json::field("release", &F::release), json::field("sections", &F::sections),
                                        json::field("items", &F::items));
  return r;
}

const json::Record<Catalogue>& Catalogue::json_record() {
  using C = Catalogue;
  static const auto r =
      json::record<C>("Catalogue", json::field("nextVersion", &C::nextVersion),
                      json::field("releases", &C::releases), json::field("features", &C::features));
  return r;
}

Result<Catalogue> read_catalogue(std::string_view text) {
  auto r = json::read<Catalogue>(text);
  if (!r) return fail(r.error().text());
  // The parsed value is moved out of the local result, which saves copying all releases and
  // features.
  return std::move(*r);
}

std::string_view builtin_text() { return kReleaseNotesJson; }

const Result<Catalogue>& catalogue() {
  // The static is initialised once, and threads arriving meanwhile wait for it. A failure is
  // stored just the same, so later calls return that error without reading again.
  static const Result<Catalogue> c = []() -> Result<Catalogue> {
    auto r = read_catalogue(builtin_text());
    if (!r) return fail("release-notes.json is generated and tested: " + r.error().message);
    return r;
  }();
  return c;
}

}  // namespace rez::release_notes

REZ_JSON_RECORD(rez::release_notes::Release);
REZ_JSON_RECORD(rez::release_notes::Feature);
REZ_JSON_RECORD(rez::release_notes::Catalogue);
