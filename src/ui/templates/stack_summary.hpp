#pragma once
// A uniform summary of a project template's technology stack: one value
// per slot, with the template's free wording mapped to the system's stack
// vocabulary ("React 19 + Vite 8" is react-vite), and its category.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace rez::templates {

// One {layer, choice} pair of a template's stack list.
struct StackLayer {
  std::string layer;
  std::string choice;
};

// What the summary is made from.
struct TemplateStack {
  const json::Object* block = nullptr;  // the explicit stack record, when the template has one
  std::vector<StackLayer> layers;       // else its layers, in order
  std::string kind;                     // website, web-app, ai-app, full-stack, function, cross-platform
};

// A choice no table knows, kept beside the summary.
struct Unrecognised {
  std::string layer;
  std::string slot;
  std::string choice;
  bool operator==(const Unrecognised&) const = default;
};

struct StackSummary {
  std::string category;  // "website" or "app"
  std::optional<std::string> framework, router, api, orm, db;
  std::vector<std::string> ui;
  std::optional<std::string> state;
  std::vector<std::string> auth, forms;
  std::optional<std::string> shell;
  std::vector<Unrecognised> unrecognised;

  // {category, framework, router, api, orm, db, ui, state, auth, forms,
  // shell}; an empty single slot is null.
  json::Value to_json() const;
  // [{layer, slot, choice}, ...]
  json::Value unrecognised_json() const;
};

// The slot a layer key fills (exact, case-sensitive), or none.
std::optional<std::string_view> slot_of(std::string_view layer_key);

StackSummary stack_summary(const TemplateStack& t);

}  // namespace rez::templates
