#pragma once
// A connection as an answer shows it: the stored record, then its label and
// its live state; an agent's view leaves out the owner's details and masks
// local paths in error texts.
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "ssh/store/record.hpp"

namespace rez::ssh_routes {

// The `error` text of an object with local paths masked as "<path>".
void mask_error(json::Value& holder);
// "{user}@{host or alias}[:{port}]" (no port when absent or 22).
std::string label(const ssh_store::Connection& c);
json::Value view(const ssh_store::Connection& c, bool agent);
// The connections in list order: by lowercase name, then by creation.
void order(std::vector<ssh_store::Connection>& list);

}  // namespace rez::ssh_routes
