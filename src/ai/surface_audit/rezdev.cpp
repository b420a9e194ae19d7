// rezdev audit FOLDER: the surface audit's report of the folder.
#include <cstdio>
#include <string>

#include "ai/surface_audit/audit.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_audit(const rezdev::Args& a) {
  if (a.size() != 1) return rezdev::fail("audit FOLDER");
  std::printf("%s\n", rez::json::write(rez::json::Value(rez::surface_audit::audit_checkout(a[0]))).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

static rezdev::Family audit_family("audit", "FOLDER", &run_audit);
