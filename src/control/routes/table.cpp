/*
 * Builds two constant arrays at compile time by including routes.def twice under different macro
 * meanings: the first pass keeps its ROUTE entries, the second its CLASS_ONLY entries. The
 * accessors return views of those arrays, which live as long as the program.
 */
#include "control/routes/table.hpp"

#include <initializer_list>

#include "control/routes/names.hpp"

namespace rez::routes {
namespace {

// ORs the methods into one mask and lists their classes in written order: GET(User) POST(Staff)
// gives methods 3 and fills two slots, the rest keeping method 0. A seventh method would overrun
// the array and stop the build.
constexpr Row make_row(std::string_view owner, std::string_view path, std::size_t limit, Layer layer,
                       std::initializer_list<MethodClass> methods) {
  Row r{owner, path, 0, limit, layer, {}};
  std::size_t i = 0;
  for (const MethodClass& m : methods) {
    r.methods |= m.method;
    r.classes[i++] = m;
  }
  return r;
}

constexpr std::optional<PolicyClass> k_Public = PolicyClass::Public;
constexpr std::optional<PolicyClass> k_LocalTool = PolicyClass::LocalTool;
constexpr std::optional<PolicyClass> k_User = PolicyClass::User;
constexpr std::optional<PolicyClass> k_Staff = PolicyClass::Staff;
[[maybe_unused]] constexpr std::optional<PolicyClass> k_SuperAdmin = PolicyClass::SuperAdmin;
constexpr std::optional<PolicyClass> k_none = std::nullopt;

// Each macro ends in its own comma, so a route's methods are written side by side with no
// separator.
#define GET(c) MethodClass{M_GET, k_##c},
#define POST(c) MethodClass{M_POST, k_##c},
#define PUT(c) MethodClass{M_PUT, k_##c},
#define PATCH(c) MethodClass{M_PATCH, k_##c},
#define DELETE(c) MethodClass{M_DELETE, k_##c},
#define ANY(c) MethodClass{M_ANY, k_##c},

#define ROUTE(path, owner, limit, layer, methods) make_row(#owner, path, limit, Layer::layer, {methods}),
#define CLASS_ONLY(method, path, cls)
constexpr Row kRows[] = {
#include "control/routes/routes.def"
};
#undef ROUTE
#undef CLASS_ONLY

#define ROUTE(path, owner, limit, layer, methods)
#define CLASS_ONLY(method, path, cls) ClassOnly{M_##method, path, PolicyClass::cls},
constexpr ClassOnly kClassOnly[] = {
#include "control/routes/routes.def"
};
#undef ROUTE
#undef CLASS_ONLY

#undef GET
#undef POST
#undef PUT
#undef PATCH
#undef DELETE
#undef ANY

}  // namespace

std::span<const Row> all() { return kRows; }

std::span<const ClassOnly> classes_without_route() { return kClassOnly; }

// Expects a single bit; a combined mask such as 3 gives the empty text.
std::string_view method_name(std::uint8_t bit) {
  switch (bit) {
    case M_GET: return "GET";
    case M_POST: return "POST";
    case M_PUT: return "PUT";
    case M_PATCH: return "PATCH";
    case M_DELETE: return "DELETE";
    case M_ANY: return "any";
  }
  return "";
}

std::uint8_t method_bit(std::string_view m) {
  if (m == "GET") return M_GET;
  if (m == "POST") return M_POST;
  if (m == "PUT") return M_PUT;
  if (m == "PATCH") return M_PATCH;
  if (m == "DELETE") return M_DELETE;
  return 0;
}

}  // namespace rez::routes
