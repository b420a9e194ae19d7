// rezdev zuzaro probe: the agent daemon's look-up of the agents root
// (REZ_AGENTS_ROOT, else ~/Agents): {"url"} on stdout, never the token; the
// sentence on stderr and exit 1 when the daemon cannot be used.
#include <cstdio>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "local/zuzaro/probe.hpp"
#include "local/zuzaro/zuzaro.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_zuzaro(const rezdev::Args& a) {
  if (a.size() != 1 || a[0] != "probe") return rezdev::fail("usage: rezdev zuzaro probe");
  auto found = rez::zuzaro::probe_zuzaro(rez::zuzaro::agents_root());
  if (!found) return rezdev::fail(found.error().message);
  namespace json = rez::json;
  std::printf("%s\n", json::write(json::Value(json::Object{{"url", json::Value(found->url)}})).c_str());
  return 0;
}

}  // namespace

static rezdev::Family zuzaro_family("zuzaro", "probe", &run_zuzaro);
