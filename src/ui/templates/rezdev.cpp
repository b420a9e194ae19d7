// rezdev stack-summary < {"stack": [{layer, choice}, ...] or {axes}, "kind": "..."}
//   The uniform stack summary of a template, with the choices no table knows.
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "ui/templates/stack_summary.hpp"

namespace {

int run_stack_summary(const rezdev::Args&) {
  // The one failing test covers both input that does not parse and input that parses to something
  // other than an object.
  auto doc = rez::json::parse(rezdev::read_stdin());
  if (!doc || !doc->is_object()) return rezdev::fail("the input must be a JSON object with stack and kind");
  rez::templates::TemplateStack t;
  // A missing kind, or one that is not text, is no error; stack_summary files everything but
  // exactly "website" under "app".
  if (const auto* kind = doc->find("kind"); kind && kind->is_string()) t.kind = kind->as_string();
  const auto* stack = doc->find("stack");
  // An object goes into block, which stack_summary prefers to layers; an array fills layers and
  // leaves block alone. An empty array is accepted and gives a summary without choices.
  if (stack && stack->is_object()) {
    t.block = stack->get_object();
  } else if (stack && stack->is_array()) {
    // One bad entry fails the whole command, and nothing has been printed by then.
    for (const auto& e : stack->as_array()) {
      const auto* layer = e.find("layer");
      const auto* choice = e.find("choice");
      if (!layer || !choice || !layer->is_string() || !choice->is_string())
        return rezdev::fail("each stack layer needs a layer and a choice text");
      t.layers.push_back({layer->as_string(), choice->as_string()});
    }
  } else {
    return rezdev::fail(
        "stack is either a list of { layer, choice } pairs or a block of axes (category, framework, router, api, "
        "orm, db, ui, state, auth, forms)");
  }
  auto s = rez::templates::stack_summary(t);
  rez::json::Object out;
  out.push_back("summary", s.to_json());
  out.push_back("unrecognised", s.unrecognised_json());
  std::printf("%s\n", rez::json::write_pretty(rez::json::Value(std::move(out))).c_str());
  return 0;
}

const rezdev::Family family_templates("stack-summary", "< {stack, kind}", &run_stack_summary);

}  // namespace
