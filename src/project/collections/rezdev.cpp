// rezdev collections contract|validate
//   contract: the contract of the built-in collections.
//   validate: a list of collection declarations on stdin through the
//             checks a stored list passes: {"ok":true}, or the sentence of
//             the first rule it breaks.
#include <cstdio>

#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "project/collections/specs.hpp"
#include "v2/project_records/records.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;

int print_collections(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

int run_collections(const rezdev::Args& a) {
  const std::string usage = "usage: rezdev collections contract|validate (declarations on stdin)";
  if (a.size() != 1) return rezdev::fail(usage);
  if (a[0] == "contract") return print_collections(rez::collections::contract_catalogue());
  if (a[0] != "validate") return rezdev::fail(usage);
  auto specs = json::read<std::vector<rez::project::CollectionSpec>>(rezdev::read_stdin());
  if (!specs) return rezdev::fail("the input is not a list of collection declarations: " + specs.error().detail());
  if (auto bad = rez::collections::validate_specs(*specs)) return rezdev::fail(*bad);
  return print_collections(json::Object{{"ok", true}});
}

const rezdev::Family family_collections("collections", "contract|validate", &run_collections);

}  // namespace
