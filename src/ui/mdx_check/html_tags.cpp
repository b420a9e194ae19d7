// The plain HTML elements a document may use: the contract's `tags`, each
// with the attributes it takes (boolean attributes only).
#include <algorithm>
#include <string>

#include "base/text/text.hpp"
#include "ui/mdx_check/passes.hpp"

namespace rez::mdx_check {

namespace {

std::string tag_shown(std::string_view name) { return "`<" + std::string(name) + ">`"; }

}  // namespace

// A tag the contract does not list gets one problem that names the permitted tags, and its
// attributes are not looked at. For a listed tag each attribute that does not fit gets its own
// problem.
void check_html_tag(Checker& c, const MdxNode& element, std::string_view name) {
  const json::Object* tags = c.contract.tags.get_object();
  const json::Value* entry = tags ? tags->find(name) : nullptr;
  if (!entry || !entry->is_array()) {
    std::string listed;
    if (tags)
      for (const auto& [tag, attrs] : *tags) listed += (listed.empty() ? "" : ", ") + tag_shown(tag);
    push_node_problem(c, element, "tag",
                      tag_shown(name) + " is not allowed in an MDX file; the tags are " + listed,
                      "use Markdown, or a component from `rez mdx components`");
    return;
  }
  std::vector<std::string_view> allowed;
  for (const auto& a : entry->as_array())
    if (const std::string* s = a.get_string()) allowed.push_back(*s);
  // Builds an ending such as "; it takes `open`". It stays empty for a tag without attributes, so
  // the message then stops after the refused one.
  std::string takes;
  for (std::string_view a : allowed) takes += (takes.empty() ? "; it takes `" : ", `") + std::string(a) + "`";
  for (const JsxAttribute& attr : element.attributes) {
    // A known name is not enough: the attribute must stand bare or hold {true} or {false}. With
    // `open="yes"` neither `continue` is reached, and it is reported like an unknown attribute.
    if (attr.kind == JsxAttribute::Kind::Named &&
        std::find(allowed.begin(), allowed.end(), attr.name) != allowed.end()) {
      if (attr.value_kind == JsxAttribute::ValueKind::None) continue;
      if (attr.value_kind == JsxAttribute::ValueKind::Expression) {
        const std::string_view v = text::trim(attr.value);
        if (v == "true" || v == "false") continue;
      }
    }
    // An expression attribute is described in words because it is not a named one.
    const std::string what = attr.kind == JsxAttribute::Kind::Expression ? std::string("an expression attribute")
                                                                         : "the attribute `" + attr.name + "`";
    push_node_problem(c, element, "attribute", tag_shown(name) + " does not take " + what + takes);
  }
}

}  // namespace rez::mdx_check
