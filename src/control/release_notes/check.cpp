// The build's check of the catalogue it carries: exits non-zero, with the
// reader's error, when the built-in release-notes.json does not read as a
// catalogue, has a feature whose release is not listed, or repeats an id.
#include <cstdio>
#include <set>
#include <string>

#include "control/release_notes/catalogue.hpp"

int main() {
  using namespace rez::release_notes;
  const auto& c = catalogue();
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().message.c_str());
    return 1;
  }
  std::set<std::string> versions, ids;
  for (const Release& r : c->releases) versions.insert(r.version);
  for (const Feature& f : c->features) {
    if (!versions.count(f.release)) {
      std::fprintf(stderr, "release-notes.json: feature '%s' names release '%s', which is not listed\n",
                   f.id.c_str(), f.release.c_str());
      return 1;
    }
    if (!ids.insert(f.id).second) {
      std::fprintf(stderr, "release-notes.json: the id '%s' is given twice\n", f.id.c_str());
      return 1;
    }
  }
  return 0;
}
