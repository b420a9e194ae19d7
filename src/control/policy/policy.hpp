#pragma once
// Route policy classes: which kind of caller may use a route at all, from
// its method and path, before any credential is looked at.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rez::policy {

enum class PolicyClass : std::uint8_t { Public = 0, LocalTool = 1, User = 2, Staff = 3, SuperAdmin = 4 };

std::string_view class_name(PolicyClass c);

// Folds a request path or a router template into the shape routes are written
// in: no query, no trailing "/", every segment beginning with ':' as ":x".
std::string normalize_route(std::string_view path);

// The class of a method and a path (request path or template), or none.
// Methods compare byte for byte: only upper-case names match exact entries.
std::optional<PolicyClass> class_of(std::string_view method, std::string_view path);

// How many exact entries the class list holds (for checks).
std::size_t exact_entry_count();
std::size_t exact_entry_count(PolicyClass c);

}  // namespace rez::policy
