// rezdev razud captured [--limit S] -- PROGRAM ARGS...: one run of a program
// as the service runs the code-graph tool's children, printed as
// {success, code, stdout, stderr}.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "kg/razud/razud.hpp"
#include "proc/launch/spawn.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_razud_rezdev(const rezdev::Args& args) {
  const char* usage = "usage: rezdev razud captured [--limit S] -- PROGRAM [ARGS...]";
  if (args.empty() || args[0] != "captured") return rezdev::fail(usage);
  std::size_t i = 1;
  long limit = 30;
  if (i + 1 < args.size() && args[i] == "--limit") {
    try {
      limit = std::stol(args[i + 1]);
    } catch (...) {
      return rezdev::fail("--limit takes a whole number of seconds");
    }
    if (limit <= 0) return rezdev::fail("--limit takes a whole number of seconds");
    i += 2;
  }
  if (i >= args.size() || args[i] != "--" || i + 1 >= args.size()) return rezdev::fail(usage);
  rez::launch::Command cmd(args[i + 1], rezdev::Args(args.begin() + static_cast<long>(i) + 2, args.end()));
  auto ran = rez::razud::run_captured(std::move(cmd), std::chrono::seconds(limit));
  if (!ran) return rezdev::fail(ran.error().message);
  rez::json::Object out;
  out.push_back("success", ran->success);
  if (ran->code) out.push_back("code", static_cast<std::int64_t>(*ran->code));
  else out.push_back("code", rez::json::Value());
  out.push_back("stdout", rez::text::lossy_utf8(ran->out));
  out.push_back("stderr", rez::text::lossy_utf8(ran->err));
  out.push_back("timedOut", ran->timed_out);
  std::printf("%s\n", rez::json::write_pretty(rez::json::Value(std::move(out))).c_str());
  return 0;
}

const rezdev::Family razud_family("razud", "captured [--limit S] -- PROGRAM [ARGS...]", &run_razud_rezdev);

}  // namespace
