/*
 * Gives a method and path their policy class, or none. The path is folded to the spelling of the
 * route table and joined to the method as one key, then rules for path families are tried before
 * the exact map. The map is built from the table on first use and only read afterwards. Paths are
 * compared as templates, so a concrete id finds no entry unless one of the rules covers it.
 */
#include "control/policy/policy.hpp"

#include <string>
#include <unordered_map>

#include "control/routes/names.hpp"

namespace rez::policy {
namespace {

std::string key_of(std::string_view method, std::string_view path) {
  std::string key(method);
  key += ' ';
  key += normalize_route(path);
  return key;
}

// "METHOD /normalized/path" to its class, from the route table.
const std::unordered_map<std::string, PolicyClass>& exact() {
  static const auto* map = [] {
    // Allocated once and not freed, so the map stays usable even while other static objects are
    // being destroyed at exit.
    auto* m = new std::unordered_map<std::string, PolicyClass>();
    m->reserve(2048);
    // Empty slots, any-method entries and methods without a class get no key. emplace keeps the
    // first class for a repeated key, so the table's rows win over the routeless list added after
    // them.
    for (const auto& row : routes::all())
      for (const auto& mc : row.classes)
        if (mc.method && mc.method != routes::M_ANY && mc.cls)
          m->emplace(key_of(routes::method_name(mc.method), row.path), *mc.cls);
    for (const auto& c : routes::classes_without_route()) m->emplace(key_of(routes::method_name(c.method), c.path), c.cls);
    return m;
  }();
  return *map;
}

bool is_any_method_path(std::string_view f) {
  static const std::string retired = "/api/" + std::string(routes::kRetiredTerminal);
  static const std::string retired_rest = retired + "/*rest";
  return f == "/api/api" || f == "/api/api/*rest" || f == retired || f == retired_rest;
}

bool is_hook_post(std::string_view f) {
  // "", "api", "automations", <id>, "hook"
  constexpr std::string_view head = "/api/automations/";
  constexpr std::string_view tail = "/hook";
  if (!f.starts_with(head) || !f.ends_with(tail)) return false;
  // The id needs at least one character. "/api/automations/hook" has 21 characters and passes both
  // tests above by sharing a slash, but 17 + 5 + 1 is 23, so it stops here before the subtraction
  // below can wrap round.
  if (f.size() < head.size() + tail.size() + 1) return false;
  std::string_view id = f.substr(head.size(), f.size() - head.size() - tail.size());
  return id.find('/') == std::string_view::npos;
}

}  // namespace

std::string_view class_name(PolicyClass c) {
  switch (c) {
    case PolicyClass::Public: return "Public";
    case PolicyClass::LocalTool: return "LocalTool";
    case PolicyClass::User: return "User";
    case PolicyClass::Staff: return "Staff";
    case PolicyClass::SuperAdmin: return "SuperAdmin";
  }
  return "";
}

namespace {
// Appends the folded path to out.
void fold_into(std::string& out, std::string_view path) {
  // The query goes first, so that in "/a/?x=1" the slash before it becomes a trailing one and is
  // stripped too.
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t i = 0;
  while (true) {
    std::size_t j = path.find('/', i);
    std::string_view seg = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // "/api/memory/:id" becomes "/api/memory/:x", so templates that differ only in parameter names
    // share a key. Empty inner segments are kept, so "/api//health" stays distinct.
    if (!seg.empty() && seg.front() == ':')
      out += ":x";
    else
      out += seg;
    if (j == std::string_view::npos) break;
    out += '/';
    i = j + 1;
  }
}
}  // namespace

std::string normalize_route(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  fold_into(out, path);
  return out;
}

std::optional<PolicyClass> class_of(std::string_view method, std::string_view path) {
  // The route key, built once: the folded path is its part after the space.
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ");
  fold_into(key, path);
  // This view points into key, which must not be changed while f is in use.
  const std::string_view f = std::string_view(key).substr(method.size() + 1);
  // Trailing slashes are already gone, so a match has something after the 19-character prefix;
  // "/api/builder/admin/" itself does not match.
  if (f.size() >= 19 && f.starts_with("/api/builder/admin/") &&
      (method == "GET" || method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE"))
    return PolicyClass::SuperAdmin;
  // Tested without looking at the method, so even a lower-case "get" receives this class.
  if (is_any_method_path(f)) return PolicyClass::LocalTool;
  if (method == "POST" && is_hook_post(f)) return PolicyClass::Public;
  const auto& m = exact();
  if (auto it = m.find(key); it != m.end()) return it->second;
  return std::nullopt;
}

std::size_t exact_entry_count() { return exact().size(); }

std::size_t exact_entry_count(PolicyClass c) {
  std::size_t n = 0;
  for (const auto& [k, v] : exact()) n += v == c;
  return n;
}

}  // namespace rez::policy
