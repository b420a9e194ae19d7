#pragma once
// Route policy classes: which kind of caller may use a route at all, from
// its method and path, before any credential is looked at.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/routes/table.hpp"

namespace rez::policy {

// The classes stand in the route table, beside each method of each route.
using routes::PolicyClass;

std::string_view class_name(PolicyClass c);

// Folds a request path or a router template into the shape routes are written
// in: no query, no trailing "/", every segment beginning with ':' as ":x".
std::string normalize_route(std::string_view path);

// The class of a method and a path (request path or template), or none.
// Methods compare byte for byte: only upper-case names match exact entries.
std::optional<PolicyClass> class_of(std::string_view method, std::string_view path);

// How many exact entries the class list holds: one per classed method of the
// route table (any-method routes take theirs from the path rules) and per
// class of a path no route serves (for checks).
std::size_t exact_entry_count();
std::size_t exact_entry_count(PolicyClass c);

}  // namespace rez::policy
