// rezdev sync guard allow FOLDER FINGERPRINT: lets a finding through every
// later scan of the project's data folder.
#include <cstdio>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "sync/guard/allow.hpp"

namespace {

namespace guard = rez::guard;
namespace json = rez::json;

int run_guard(const rezdev::Args& a) {
  if (a.size() != 3 || a[0] != "allow") return rezdev::fail("usage: rezdev sync guard allow FOLDER FINGERPRINT");
  if (!guard::is_fingerprint(a[2]))
    return rezdev::fail("'" + a[2] + "' is not a fingerprint: give the 24 hex digits the finding shows");
  if (auto done = guard::allow(a[1], a[2]); !done) return rezdev::fail(done.error().message);
  const auto set = guard::load_allow(a[1]);
  json::Array list;
  for (const auto& f : set) list.push_back(f);
  json::Object o;
  o.push_back("allowed", a[2]);
  o.push_back("allow", json::Value(std::move(list)));
  std::printf("%s\n", json::write(json::Value(std::move(o))).c_str());
  return 0;
}

}  // namespace

static rezdev::Family guard_family("sync guard", "allow FOLDER FINGERPRINT", &run_guard);
