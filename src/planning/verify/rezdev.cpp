// rezdev checks run
//   run: {argv, env?, plain?, limitMs?, scoped?} on stdin; the command run
//        by the check runner in the current folder (scoped false: no
//        memory scope is tried), answered {tail, exitCode?, durationMs,
//        timedOut}; a body that does not read is the reader's sentence.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "planning/verify/check_exec.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;

struct ChecksRunInput {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  bool plain = false;
  std::uint64_t limit_ms = 600000;
  bool scoped = false;
  static const json::Record<ChecksRunInput>& json_record() {
    using R = ChecksRunInput;
    static const auto r = json::record<R>(
        "ChecksRunInput", json::field("argv", &R::argv), json::field("env", &R::env).defaulted(),
        json::field("plain", &R::plain).defaulted(), json::field("limitMs", &R::limit_ms).defaults_to(std::uint64_t{600000}),
        json::field("scoped", &R::scoped).defaulted());
    return r;
  }
};

int run_checks(const rezdev::Args& a) {
  if (a.size() != 1 || a[0] != "run")
    return rezdev::fail("usage: rezdev checks run ({argv, env, plain, limitMs, scoped} on stdin)");
  auto in = json::read<ChecksRunInput>(rezdev::read_stdin());
  if (!in) return rezdev::fail(in.error().message);
  // One process, one run: the scope switch is read from the environment.
  if (!in->scoped) rez::env::set_process("REZ_CHECK_SCOPE", "off");
  const auto o = rez::checks::execute(std::chrono::milliseconds(in->limit_ms), in->argv, std::filesystem::current_path(),
                                      in->env, in->plain, "Rez check");
  json::Array tail;
  for (const auto& line : o.tail) tail.push_back(line);
  json::Object out{{"tail", json::Value(std::move(tail))}};
  if (o.exit_code) out.set("exitCode", static_cast<std::int64_t>(*o.exit_code));
  out.set("durationMs", o.duration_ms);
  out.set("timedOut", o.timed_out);
  std::printf("%s\n", json::write(json::Value(std::move(out))).c_str());
  std::fflush(stdout);
  return 0;
}

const rezdev::Family family_checks("checks", "run", &run_checks);

}  // namespace
