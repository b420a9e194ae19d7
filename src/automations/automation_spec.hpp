#pragma once
// An automation document read as the automation it describes: each member
// of the document, its trigger and its action (tagged by `kind`), its
// parameters and its guard, checked for presence and form from field
// tables. A member that does not fit is one problem, named by its dotted
// path; members this reader does not know are left as they are.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::automation_spec {

// One finding: the dotted path of the member (empty: the whole document)
// and what is wrong with it.
struct Problem {
  std::string path;
  std::string message;
  bool operator==(const Problem&) const = default;
};
// "<path>: <message>", or the message alone for the whole document.
std::string problem_text(const Problem& p);

// What the engine needs of a document that reads; the document itself kept.
struct Automation {
  std::uint64_t version = 1;
  std::string id;
  std::string name;
  std::optional<std::string> project;  // none: machine-wide
  bool enabled = true;  // a document without `enabled` is switched on
  std::string trigger_kind;
  std::string action_kind;
  std::string runner = "local";
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  json::Value document;
};

using Problems = std::vector<Problem>;
Result<Automation, Problems> parse(const json::Value& doc);

}  // namespace rez::automation_spec
