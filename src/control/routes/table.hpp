#pragma once
// The control plane's whole HTTP surface as data: one row per method entry
// group of a module table (path, methods, owning module, body limit and the
// route-scoped layer that wraps it). Generated from the route listings by
// tools/routes/gen_tables.py into table.inc.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace rez::routes {

// Method bits of a row. Any marks a route that takes every method.
enum : std::uint8_t {
  M_GET = 1,
  M_POST = 2,
  M_PUT = 4,
  M_PATCH = 8,
  M_DELETE = 16,
  M_ANY = 32,
};

// A layer that a module table wraps around some of its routes.
enum class Layer : std::uint8_t { none, artifacts_layer, dodezidov_guard, automations_guard };

struct Row {
  std::string_view table;  // "api" for the router's own routes, else the table's name
  std::string_view owner;  // the module that supplies the handlers
  std::uint8_t methods;
  std::string_view path;        // ":name" one segment, "*name" the rest
  std::size_t body_limit;       // 0: the default
  Layer layer;
  bool public_table;            // merged outside the shared layers
};

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

// Every row, the router's own first, then the merged tables in merge order.
std::span<const Row> all();

// "GET", "POST", ... for one method bit; "any" for M_ANY.
std::string_view method_name(std::uint8_t bit);
// The bit of an upper-case method name; 0 for HEAD, OPTIONS and unknown ones.
std::uint8_t method_bit(std::string_view method);

}  // namespace rez::routes
