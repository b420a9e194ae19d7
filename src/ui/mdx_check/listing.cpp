/*
 * Parses the contract text and builds from it the listing that clients ask for, adding a fixed
 * list of writing traps that the contract does not supply. Contract text that is not a JSON object
 * is the one failure; members missing inside it turn into nulls or empty lists, so the answer
 * keeps the same five keys.
 */
#include "ui/mdx_check/listing.hpp"

#include <array>
#include <string>

#include "base/json/parse.hpp"
#include "base/text/text.hpp"

namespace rez::mdx_check {

namespace {

// The four traps of writing MDX, in this order.
constexpr std::array<std::string_view, 4> kTraps = {
    "a bare `<` or `{` in prose (write `\\<` and `\\{`)",
    "indented code (use ``` fences)",
    "autolinks such as <https://example.com> (write [text](https://example.com))",
    "HTML comments <!-- --> (write {/* comment */})",
};

// The shared static null lets this return a reference that stays valid, so callers can chain a
// getter without testing for the key first.
const json::Value& member_or_null(const json::Object& o, std::string_view key) {
  static const json::Value null;
  const json::Value* v = o.find(key);
  return v ? *v : null;
}

}  // namespace

Result<json::Value> components_listing(std::string_view contract_text, std::string_view name, bool brief) {
  auto doc = json::parse(contract_text);
  if (!doc || !doc->is_object()) return fail("the component contract cannot be read");
  const json::Object& c = doc->as_object();
  const std::string wanted = text::to_lower(name);
  json::Array components;
  if (const json::Value* list = c.find("components"); list && list->is_array())
    for (const json::Value& entry : list->as_array()) {
      const json::Object* e = entry.get_object();
      if (!e) continue;
      if (!wanted.empty()) {
        const std::string* n = member_or_null(*e, "name").get_string();
        // Matches a part of the name in lower case: "tab" finds both Tabs and Table. An entry
        // without a text name drops out here, but is listed when no name was asked for.
        if (!n || text::to_lower(*n).find(wanted) == std::string::npos) continue;
      }
      if (!brief) {
        components.push_back(entry);
        continue;
      }
      json::Object shortened;
      // Keys the entry lacks are written as null, so the short entries all have the same shape.
      for (std::string_view key : {"name", "group", "kind", "children", "host", "short"})
        shortened.push_back(std::string(key), member_or_null(*e, key));
      shortened.push_back("props", member_or_null(*e, "signature"));
      components.push_back(std::move(shortened));
    }
  json::Array tags;
  // Only the tag names are listed; their attributes are left out.
  if (const json::Object* t = member_or_null(c, "tags").get_object())
    for (const auto& [tag, attrs] : *t) tags.push_back(tag);
  json::Array traps;
  for (std::string_view t : kTraps) traps.push_back(t);
  json::Object out;
  out.push_back("components", std::move(components));
  out.push_back("tags", std::move(tags));
  out.push_back("imports", member_or_null(c, "imports"));
  out.push_back("limits", member_or_null(c, "limits"));
  out.push_back("traps", std::move(traps));
  return json::Value(std::move(out));
}

}  // namespace rez::mdx_check
