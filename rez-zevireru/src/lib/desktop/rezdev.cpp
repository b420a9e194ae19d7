// rezdev grants list | check KEY LABEL ORIGIN | opener URL: the window
// shell's grant set and its decisions.
#include <cstdio>
#include <map>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "lib/desktop/grants.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace desktop = rez::desktop;

int print_desktop(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  return 0;
}

json::Value scope_json(const desktop::Scope& s) {
  json::Array allow, deny;
  for (const auto& a : s.allow) allow.push_back(a);
  for (const auto& d : s.deny) deny.push_back(d);
  return json::Object{{"allow", std::move(allow)}, {"deny", std::move(deny)}};
}

int run_grants(const rezdev::Args& a) {
  const char* usage = "usage: rezdev grants list | check KEY LABEL ORIGIN | opener URL";
  const desktop::Authority authority(desktop::grant_set());
  if (a.size() == 1 && a[0] == "list") {
    const auto& set = authority.set();
    std::size_t grants = 0;
    json::Object per_component;
    json::Array permitted;
    for (const auto& p : set.permitted) {
      grants += p.grants.size();
      const std::string component = p.key.substr(0, p.key.find(':'));
      json::Value& n = per_component[component];
      n = json::Value((n.is_null() ? 0 : n.as_int()) + 1);
      json::Array patterns;
      for (const auto& g : p.grants) patterns.push_back(g.webview_pattern);
      permitted.push_back(json::Object{{"key", p.key}, {"webviews", std::move(patterns)}, {"origin", "local"}});
    }
    return print_desktop(json::Object{{"operations", static_cast<std::uint64_t>(set.permitted.size())},
                              {"grants", static_cast<std::uint64_t>(grants)},
                              {"components", std::move(per_component)},
                              {"permitted", std::move(permitted)},
                              {"scopes", json::Object{{"fs", scope_json(set.fs)}, {"opener", scope_json(set.opener)}}}});
  }
  if (a.size() == 4 && a[0] == "check") {
    if (auto refused = authority.check(a[1], a[2], a[3])) {
      print_desktop(json::Object{{"allowed", false}, {"error", *refused}});
      return rezdev::fail(*refused);
    }
    return print_desktop(json::Object{{"allowed", true}});
  }
  if (a.size() == 2 && a[0] == "opener") {
    if (!authority.opener_allows(a[1])) {
      print_desktop(json::Object{{"allowed", false}, {"error", "not allowed: opener:open_url"}});
      return rezdev::fail("not allowed: opener:open_url");
    }
    return print_desktop(json::Object{{"allowed", true}});
  }
  return rezdev::fail(usage);
}

}  // namespace

static rezdev::Family grants_family("grants", "list | check KEY LABEL ORIGIN | opener URL", &run_grants);
