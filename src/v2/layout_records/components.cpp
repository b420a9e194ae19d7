/*
 * Turns the bundled component table into records once and answers questions about it. components()
 * parses the text on first use and keeps the list for the life of the program; component_catalogue
 * filters and sorts pointers into that list, then writes one JSON row for each, with props_schema
 * supplying the parsed form of the props text.
 */
#include "v2/layout_records/components.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/fault/fault.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"

namespace rez::layout {

// The text of components.json, built into the program.
extern const char* const kComponents;

namespace {
// The outer object of the bundled text; it exists only to be read, after which components() takes
// its list.
struct ComponentsFile {
  std::vector<Component> components;
  static const json::Record<ComponentsFile>& json_record() {
    static const auto r =
        json::record<ComponentsFile>("ComponentsFile", json::field("components", &ComponentsFile::components));
    return r;
  }
};
}  // namespace

const json::Record<Component>& Component::json_record() {
  static const auto r = json::record<Component>(
      "Component", json::field("component", &Component::component), json::field("placement", &Component::placement),
      json::field("summary", &Component::summary), json::field("props", &Component::props),
      json::field("atomic", &Component::atomic));
  return r;
}

const std::vector<Component>& components() {
  static const std::vector<Component> list = [] {
    auto r = json::read<ComponentsFile>(kComponents);
    // A defect of the build: the file is program data.
    REZ_ASSERT(r, ("components.json (bundled) does not parse: " + r.error().text()).c_str());
    // The move is needed to avoid a copy: a member reached through r is not moved implicitly on
    // return.
    return std::move(r->components);
  }();
  return list;
}

// The mark is the start of the summary text itself, so rewording that opening in the table would
// bring the component back into the catalogue.
bool is_retired(const Component& c) { return c.summary.starts_with("Removed in REZ 0.5.2"); }

json::Value props_schema(const Component& c) {
  auto v = json::parse(c.props);
  if (v && v->is_object()) return std::move(*v);
  return json::Value();
}

json::Value component_catalogue(bool with_retired) {
  std::vector<const Component*> rows;
  for (const Component& c : components())
    if (with_retired || !is_retired(c)) rows.push_back(&c);
  // true sorts before false, so atomic rows lead; the stable sort keeps table order within each
  // group.
  std::stable_sort(rows.begin(), rows.end(), [](const Component* a, const Component* b) { return a->atomic > b->atomic; });
  json::Array out;
  for (const Component* c : rows) {
    json::Object o;
    o.push_back("component", c->component);
    o.push_back("placement", c->placement);
    o.push_back("summary", c->summary);
    o.push_back("props", c->props);
    o.push_back("propsSchema", props_schema(*c));
    o.push_back("atomic", c->atomic);
    out.push_back(std::move(o));
  }
  return json::Value(std::move(out));
}

}  // namespace rez::layout

REZ_JSON_RECORD(rez::layout::Component);
