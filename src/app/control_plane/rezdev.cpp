// rezdev route: what the control plane makes of a method and a path.
//   rezdev route match METHOD PATH   the matched route, its parameters, owner,
//                                    body limit and policy class, and where
//                                    each of its methods is bound: the owner's
//                                    folder and the file and line
//   rezdev route table               the table's size by method
//   rezdev query RECORD [QUERY]      a route's query record decoded from a
//                                    query string, as JSON (an absent
//                                    optional as null), or the refusal's
//                                    text on stderr
#include <cstdio>
#include <map>
#include <set>

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "app/control_plane/control_plane.hpp"
#include "control/policy/policy.hpp"
#include "control/state/state.hpp"
#include "rezdev/rezdev.hpp"
#include "control/router/router.hpp"
#include "control/routes/table.hpp"
#include "service/runtime/blocking.hpp"

namespace {

using namespace rez;

// The rezdev program writes and reads projects' records as the service does:
// the floors below the project model read through it here too.
[[maybe_unused]] const bool g_project_readers = (control_plane::fill_project_readers(), true);
// And checks the MDX of what it writes with the same checker.
[[maybe_unused]] const bool g_mdx_check = (control_plane::install_mdx_check(), true);

// Building the plane hands jobs to the blocking pool (the schema document is
// one); the program waits for them before it returns and the process's end
// takes down what they use.
struct PoolQuietAtEnd {
  ~PoolQuietAtEnd() { (void)runtime::wait_blocking_quiet(std::chrono::seconds(10)); }
};

int run_route(const rezdev::Args& args) {
  PoolQuietAtEnd quiet;
  if (args.size() == 1 && args[0] == "table") {
    std::set<std::pair<std::string_view, std::string_view>> regs;
    std::set<std::string_view> paths;
    std::map<std::string, std::uint64_t> per;
    std::uint64_t entries = 0;
    for (const auto& r : routes::all()) {
      regs.emplace(r.owner, r.path);
      paths.insert(r.path);
      for (std::uint8_t bit = routes::M_GET; bit <= routes::M_ANY; bit <<= 1)
        if (r.methods & bit) {
          ++per[std::string(routes::method_name(bit))];
          ++entries;
        }
    }
    json::Object methods;
    for (auto& [k, v] : per) methods.push_back(k, v);
    json::Object out{{"registrations", static_cast<std::uint64_t>(regs.size())},
                     {"paths", static_cast<std::uint64_t>(paths.size())},
                     {"methodEntries", entries},
                     {"byMethod", json::Value(std::move(methods))}};
    std::puts(json::write(json::Value(std::move(out))).c_str());
    return 0;
  }
  if (args.size() != 3 || args[0] != "match") return rezdev::fail("usage: rezdev route match METHOD PATH | table");
  // The process's own router with every module bound, over a projects root
  // it never reads.
  auto built = control_plane::build(state::make(std::filesystem::temp_directory_path() / "rezdev-route"));
  if (!built) return rezdev::fail(built.error().message);
  const std::string& method = args[1];
  std::string path = args[2].substr(0, args[2].find('?'));
  router::Params params;
  auto pattern = (*built)->match_pattern(path, &params);
  json::Object out;
  out.push_back("pattern", pattern ? json::Value(*pattern) : json::Value());
  json::Object ps;
  for (auto& [k, v] : params) ps.push_back(k, v);
  out.push_back("params", json::Value(std::move(ps)));
  json::Array owners;
  std::uint64_t limit = routes::kDefaultBodyLimit;
  if (pattern) {
    for (const auto& r : routes::all()) {
      if (r.path != *pattern) continue;
      if (r.body_limit) limit = r.body_limit;
      if (r.methods & (routes::M_ANY | routes::method_bit(method == "HEAD" ? "GET" : method)))
        owners.emplace_back(std::string(r.owner));
    }
  }
  out.push_back("owners", json::Value(std::move(owners)));
  out.push_back("bodyLimit", limit);
  std::string cm = method == "HEAD" ? "GET" : method;
  auto cls = pattern ? policy::class_of(cm, *pattern) : std::nullopt;
  if (!cls) cls = policy::class_of(cm, path);
  out.push_back("class", cls ? json::Value(std::string(policy::class_name(*cls))) : json::Value());
  // Each method of the matched route: its owner, the folder and the line
  // that bind it (none while no module binds it).
  json::Array bindings;
  if (pattern)
    for (const auto& e : (*built)->entries()) {
      if (e.path != *pattern) continue;
      json::Object b{{"method", std::string(e.method)}, {"owner", std::string(e.owner)}};
      if (e.where.empty()) {
        b.push_back("folder", json::Value());
        b.push_back("at", json::Value());
      } else {
        std::string_view file = e.where.substr(0, e.where.rfind(':'));
        b.push_back("folder", std::string(file.substr(0, file.rfind('/'))));
        b.push_back("at", std::string(e.where));
      }
      b.push_back("later", e.later);
      bindings.emplace_back(std::move(b));
    }
  out.push_back("bindings", json::Value(std::move(bindings)));
  std::puts(json::write(json::Value(std::move(out))).c_str());
  return 0;
}

int run_query(const rezdev::Args& args) {
  PoolQuietAtEnd quiet;
  if (args.empty() || args.size() > 2) return rezdev::fail("usage: rezdev query RECORD [QUERY]");
  // The records are the ones the bound routes declare.
  auto built = control_plane::build(state::make(std::filesystem::temp_directory_path() / "rezdev-route"));
  if (!built) return rezdev::fail(built.error().message);
  auto form = api::query_form_named(args[0]);
  if (!form) return rezdev::fail("no route declares the query record " + args[0]);
  auto decoded = form->decode(args.size() == 2 ? std::string_view(args[1]) : std::string_view());
  if (!decoded) return rezdev::fail(decoded.error().message);
  std::puts(form->json(decoded->get()).c_str());
  return 0;
}

rezdev::Family family_router("route", "match METHOD PATH | table", &run_route);
rezdev::Family family_query("query", "RECORD [QUERY]", &run_query);

}  // namespace
