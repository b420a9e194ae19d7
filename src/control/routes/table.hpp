#pragma once
// The control plane's whole HTTP surface as data: one row per path and
// owning module, with each method's policy class, the path's body limit and
// the layer that wraps it. The rows are the project's own hand-edited table,
// routes.def beside this header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// A layer a route carries. public_ask: served outside the shared layers,
// with its own CORS and request log. body_file: the body goes into a
// temporary file as it arrives (large uploads), never whole into memory.
enum class Layer : std::uint8_t { none, artifacts_layer, dodezidov_guard, automations_guard, public_ask, body_file };

// Which kind of caller may use a route at all, before any credential is
// looked at.
enum class PolicyClass : std::uint8_t { Public = 0, LocalTool = 1, User = 2, Staff = 3, SuperAdmin = 4 };

// One method of a row and its class; none: no class of its own.
struct MethodClass {
  std::uint8_t method = 0;
  std::optional<PolicyClass> cls;
};

struct Row {
  std::string_view owner;  // the module that binds the row's methods
  std::string_view path;   // ":name" one segment, "*name" the rest
  std::uint8_t methods = 0;
  std::size_t body_limit = 0;  // 0: the default
  Layer layer = Layer::none;
  std::array<MethodClass, 6> classes{};  // the row's methods in the order written
};

// A class for a method and path that no row serves.
struct ClassOnly {
  std::uint8_t method;
  std::string_view path;
  PolicyClass cls;
};

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

// Every row, in the order of the table.
std::span<const Row> all();
// The classes of methods and paths that no row serves.
std::span<const ClassOnly> classes_without_route();

// "GET", "POST", ... for one method bit; "any" for M_ANY.
std::string_view method_name(std::uint8_t bit);
// The bit of an upper-case method name; 0 for HEAD, OPTIONS and unknown ones.
std::uint8_t method_bit(std::string_view method);

}  // namespace rez::routes
