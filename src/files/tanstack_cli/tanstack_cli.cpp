/*
 * Turns a request body or plain values into an argument list for the TanStack program and runs it
 * through npx. search_docs and create start from a fixed prefix, pass each caller-supplied text
 * through check_value, and hand the finished list to run, which adds nothing to the environment
 * and calls run_with. run_with starts the process, waits under the limit and fills a TanstackRun.
 * A refused value returns an error before a process starts; a program that ran and failed is still
 * a TanstackRun, with ok false.
 */
#include "files/tanstack_cli/tanstack_cli.hpp"

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::tanstack_cli {

namespace {

// Both limits cover the whole npx process, so time npx spends fetching the package counts against
// them.
constexpr auto kSearchLimit = std::chrono::seconds(60);
constexpr auto kCreateLimit = std::chrono::seconds(240);

}  // namespace

// Built once, at the first call, then shared. The JSON names are camelCase and differ from some
// members, as with projectName for project_name. The defaulted fields may be left out of a body
// and then keep an empty list or false.
const json::Record<TanstackCliBody>& TanstackCliBody::json_record() {
  using T = TanstackCliBody;
  static const auto r = json::record<T>(
      "TanstackCliBody", json::field("subcommand", &T::subcommand), json::field("query", &T::query),
      json::field("library", &T::library), json::field("limit", &T::limit), json::field("projectName", &T::project_name),
      json::field("template", &T::template_name), json::field("packageManager", &T::package_manager),
      json::field("addOns", &T::add_ons).defaulted(), json::field("blank", &T::blank).defaulted(),
      json::field("noInstall", &T::no_install).defaulted(), json::field("framework", &T::framework));
  return r;
}

// exitCode is written as null, not left out, when the run has no exit code, so readers find the
// same keys after a time-out. argv includes the program name.
json::Value TanstackRun::to_json() const {
  json::Array args;
  for (const auto& a : argv) args.emplace_back(a);
  json::Object o;
  o.push_back("ok", ok);
  o.push_back("exitCode", exit_code ? json::Value(*exit_code) : json::Value(nullptr));
  o.push_back("stdout", out);
  o.push_back("stderr", err);
  o.push_back("timedOut", timed_out);
  o.push_back("argv", std::move(args));
  return json::Value(std::move(o));
}

bool is_proxied(std::string_view s) { return s == "create" || s == "search-docs"; }

std::string not_proxied(std::string_view s) {
  return "'" + std::string(s) + "' is not proxied — only create|search-docs run through this tool";
}

Result<std::string> check_value(std::string_view v) {
  // Trimming comes before the dash test, so "  --help" is refused just like "--help". Callers must
  // pass on the returned text, not their own: "  router loaders " becomes "router loaders".
  const std::string t(text::trim(v));
  if (t.empty()) return fail(std::string("value must not be empty"));
  if (t.front() == '-') return fail("'" + t + "' looks like a flag, not a value — refused");
  return t;
}

Ran search_docs(const fs::path& folder, std::string_view query, const std::optional<std::string>& library,
                const std::optional<std::string>& framework, std::optional<std::uint64_t> limit) {
  // The -y answers npx's own install question, which nobody could answer here. It stands before
  // the package name so that npx takes it, not the TanStack program.
  std::vector<std::string> argv{"npx", "-y", "@tanstack/cli", "search-docs"};
  auto q = check_value(query);
  if (!q) return std::unexpected(q.error());
  argv.push_back(*q);
  // Pointers keep the optionals from being copied into the pairs. An absent value adds neither
  // flag nor value, while a present but blank one is an error.
  for (const auto& [flag, v] : {std::pair{"--library", &library}, std::pair{"--framework", &framework}})
    if (*v) {
      auto c = check_value(**v);
      if (!c) return std::unexpected(c.error());
      argv.push_back(flag);
      argv.push_back(*c);
    }
  if (limit) {
    argv.push_back("--limit");
    // Out-of-range limits are pulled in, not refused: 0 becomes 1 and 500 becomes 50.
    argv.push_back(std::to_string(std::clamp<std::uint64_t>(*limit, 1, 50)));
  }
  argv.push_back("--json");
  return run(argv, folder, kSearchLimit);
}

Ran create(const fs::path& folder, const TanstackCliBody& b) {
  std::vector<std::string> argv{"npx", "-y", "@tanstack/cli", "create"};
  // The project name is positional, so it directly follows the subcommand. Without one, the list
  // goes straight on to the flags.
  if (b.project_name) {
    auto c = check_value(*b.project_name);
    if (!c) return std::unexpected(c.error());
    argv.push_back(*c);
  }
  for (const auto& [flag, v] : {std::pair{"--framework", &b.framework}, std::pair{"--template", &b.template_name},
                                std::pair{"--package-manager", &b.package_manager}})
    if (*v) {
      auto c = check_value(**v);
      if (!c) return std::unexpected(c.error());
      argv.push_back(flag);
      argv.push_back(*c);
    }
  if (!b.add_ons.empty()) {
    // The add-ons follow a single --add-ons flag as separate arguments. One bad name refuses the
    // whole request.
    std::vector<std::string> checked;
    for (const auto& a : b.add_ons) {
      auto c = check_value(a);
      if (!c) return std::unexpected(c.error());
      checked.push_back(*c);
    }
    argv.push_back("--add-ons");
    argv.insert(argv.end(), checked.begin(), checked.end());
  }
  if (b.blank) argv.push_back("--blank");
  if (b.no_install) argv.push_back("--no-install");
  argv.push_back("--yes");
  argv.push_back("--json");
  return run(argv, folder, kCreateLimit);
}

Ran run(const std::vector<std::string>& argv, const fs::path& folder, std::chrono::milliseconds limit) {
  return run_with(argv, folder, limit, {});
}

// An error comes back only for an empty argv or a failed start. A time-out or a non-zero exit is a
// value, so callers must look at ok as well.
Ran run_with(const std::vector<std::string>& argv, const fs::path& folder, std::chrono::milliseconds limit,
             const std::vector<std::pair<std::string, std::string>>& extra_env) {
  if (argv.empty()) return fail(std::string("tanstack_cli: empty argv"));
  // Its own process group: a time-out ends the program with its children.
  launch::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.cwd = folder;
  cmd.env.emplace_back(std::string("CI"), std::optional<std::string>("1"));
  for (const auto& [k, v] : extra_env) cmd.env.emplace_back(k, std::optional<std::string>(v));
  launch::RunLimits limits;
  limits.timeout = limit;
  auto r = launch::run(std::move(cmd), limits);
  if (!r) return fail("spawning `" + text::join(argv, " ") + "`: " + r.error());
  TanstackRun out;
  out.argv = argv;
  out.out = text::lossy_utf8(r->out);
  out.err = text::lossy_utf8(r->err);
  out.timed_out = r->timed_out;
  // A timed-out run, or one that did not end by exiting, leaves exit_code empty. That keeps it
  // distinct from a real exit code 0.
  if (!r->timed_out && r->status.exited) out.exit_code = r->status.code;
  out.ok = !r->timed_out && r->status.success();
  return out;
}

}  // namespace rez::tanstack_cli

REZ_JSON_RECORD(rez::tanstack_cli::TanstackCliBody);
