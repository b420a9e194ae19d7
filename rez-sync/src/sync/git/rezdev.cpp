// rezdev sync git [--timeout S] DIR ARGS...: one run through the sync
// engine's git runner; the output as JSON, or the error's text.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "sync/git/git.hpp"
#include "rezdev/rezdev.hpp"

namespace {

// Uses exec, not exec_checked, so a git command that fails still prints its JSON with code and
// error output. Only a run that could not start or was stopped ends in plain error text.
int run_git(const rezdev::Args& args) {
  namespace git = rez::sync::git;
  std::size_t i = 0;
  std::optional<long> timeout;
  // The option counts only in first place with a word after it; anything after DIR goes to git
  // unchanged. Without it the call keeps its default limit of 120 s.
  if (i + 1 < args.size() && args[i] == "--timeout") {
    try {
      timeout = std::stol(args[i + 1]);
    } catch (const std::exception&) {
      return rezdev::fail("--timeout takes whole seconds");
    }
    i += 2;
  }
  if (i >= args.size()) return rezdev::fail("usage: rezdev sync git [--timeout S] DIR ARGS...");
  git::GitCall call(args[i++]);
  if (timeout) call.timeout = std::chrono::seconds(*timeout);
  const std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  auto out = git::exec(call, rest);
  if (!out) return rezdev::fail(out.error().text());
  rez::json::Object o;
  o.push_back("code", static_cast<std::int64_t>(out->code));
  o.push_back("stdout", git::stdout_text(*out));
  o.push_back("stderr", out->stderr_text);
  std::printf("%s\n", rez::json::write_pretty(rez::json::Value(std::move(o))).c_str());
  // The exit status is just 0 or 1; git's own code is in the JSON.
  return out->code == 0 ? 0 : 1;
}

const rezdev::Family family_git("sync git", "[--timeout S] DIR ARGS...", &run_git);

}  // namespace
