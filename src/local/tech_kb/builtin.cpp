// The technology knowledge base that ships inside the service: a JSON array
// of entries in the same form as the user's override file, built in from
// data/tech_kb/builtin.json.
#include <string_view>

#include "local/tech_kb/tech_kb.hpp"

namespace rez::tech_kb {

extern const char* const kBuiltinDocument;

std::string_view builtin_document() {
  static const std::string_view doc = kBuiltinDocument;
  return doc;
}

}  // namespace rez::tech_kb
