#pragma once
// The feature catalogue built into the program: every feature of the system,
// release by release, read once from the document release-notes.json the
// program carries and kept read-only for the life of the process.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::release_notes {

struct Release {
  std::string version;
  std::optional<std::string> date;  // year-month-day; none while preparing, and for "Earlier"
  std::string state;                // "preparing", "released" or "earlier"
  static const json::Record<Release>& json_record();
};

struct Feature {
  std::string id;
  std::string title;
  std::string text;
  std::string area;
  std::string release;  // the version of one release
  std::vector<std::string> sections;
  std::vector<std::string> items;
  static const json::Record<Feature>& json_record();
};

struct Catalogue {
  std::string nextVersion;
  std::vector<Release> releases;  // newest first: the release rank
  std::vector<Feature> features;  // the order of every unsorted list
  static const json::Record<Catalogue>& json_record();
};

// The reader of a whole catalogue text: the catalogue, or the reader's
// error naming the key at fault with its line and column.
Result<Catalogue> read_catalogue(std::string_view text);

// The built-in catalogue, read on first use (once, however many requests
// arrive together). A document that does not read is a fault of the build:
// "release-notes.json is generated and tested: <the reader's error>".
const Result<Catalogue>& catalogue();

// The built-in document's text.
std::string_view builtin_text();

}  // namespace rez::release_notes
