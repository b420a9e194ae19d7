#include "control/routes/table.hpp"

#include "control/routes/names.hpp"

namespace rez::routes {
namespace {
constexpr Row kRows[] = {
#include "control/routes/table.inc"
};
}  // namespace

std::span<const Row> all() { return kRows; }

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
