// rezdev sync check-remote TEXT: {"ok": true}, or the refusal on stderr.
#include <cstdio>

#include "rezdev/rezdev.hpp"
#include "sync/runner/remote_address.hpp"

namespace {

int run_check(const rezdev::Args& args) {
  if (args.size() != 1) return rezdev::fail("usage: rezdev sync check-remote TEXT");
  if (auto e = rez::sync::runner::check_remote_address(args[0])) return rezdev::fail(e->text());
  std::printf("{\n  \"ok\": true\n}\n");
  return 0;
}

const rezdev::Family family_runner("sync check-remote", "TEXT", &run_check);

}  // namespace
