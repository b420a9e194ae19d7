/*
 * Measures the dependency health of a repository by running package tools in its folders and
 * counting what their JSON output reports. Each probe chooses a folder or manager from the
 * manifest and lock files present, checks that the tool can be found, then runs it under a time
 * limit. A probe that returns nothing and adds no line to skipped does not apply; every other
 * shortfall is told by a line there instead of an error.
 */
#include "project/repo_health/probes.hpp"

#include "base/json/parse.hpp"
#include "base/text/text.hpp"
#include "proc/launch/launch.hpp"
#include "proc/launch/spawn.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::health {
namespace {

// The error_code form makes a path that cannot be examined read as absent instead of throwing.
bool has_file(const fs::path& folder, const char* name) {
  std::error_code ec;
  return fs::is_regular_file(folder / name, ec);
}

// Uses the same lookup as run_fixed, so a missing tool gets its own skipped line before any
// command is tried.
bool on_path(const std::string& program) {
  return launch::resolve_program(program, agent_cli::fresh_path()).has_value();
}

// A key that is missing, or whose value is not an unsigned integer, counts as 0.
std::uint64_t uint_at(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->kind() == json::Kind::Uint ? v->as_uint() : 0;
}

// The trimmed output read as JSON, or "<what> was not JSON: <error>".
Result<json::Value, std::string> output_json(const std::string& out, const std::string& what) {
  auto v = json::parse(text::trim(out));
  if (!v) return std::unexpected(what + " was not JSON: " + v.error().text());
  return std::move(*v);
}

// Counts the top-level entries of the answer: an object with two package keys gives 2, a list of
// three gives 3. Blank output means nothing is outdated and gives 0.
Result<std::uint64_t, std::string> outdated_count(const fs::path& folder, const std::string& manager,
                                                  std::chrono::milliseconds limit) {
  auto out = run_fixed(folder, {manager, "outdated", "--json"}, limit);
  if (!out) return std::unexpected(out.error().message);
  if (text::trim(*out).empty()) return std::uint64_t{0};
  auto v = output_json(*out, "outdated --json");
  if (!v) return std::unexpected(v.error());
  if (const auto* a = v->get_array()) return static_cast<std::uint64_t>(a->size());
  if (const auto* o = v->get_object()) return static_cast<std::uint64_t>(o->size());
  return std::unexpected(std::string("outdated --json was neither an object nor a list"));
}

Result<AuditCounts, std::string> audit_counts(const fs::path& folder, const std::string& manager,
                                              std::chrono::milliseconds limit) {
  auto out = run_fixed(folder, {manager, "audit", "--json"}, limit);
  if (!out) return std::unexpected(out.error().message);
  // Unlike outdated, blank output is an error here, since zero counts must come from a report.
  if (text::trim(*out).empty()) return std::unexpected(std::string("audit --json printed nothing"));
  auto v = output_json(*out, "audit --json");
  if (!v) return std::unexpected(v.error());
  const json::Value* meta = v->find("metadata");
  const json::Value* vul = meta ? meta->find("vulnerabilities") : nullptr;
  if (!vul) return std::unexpected(std::string("audit --json carried no metadata.vulnerabilities"));
  // Levels other than these four are ignored, and absent ones are 0: critical 1 and high 2 alone
  // give 1, 2, 0, 0.
  return AuditCounts{uint_at(*vul, "critical"), uint_at(*vul, "high"), uint_at(*vul, "moderate"), uint_at(*vul, "low")};
}

}  // namespace

// std::uint64_t is not the same type as unsigned long long on every platform; the casts hand
// json::Value one type everywhere.
json::Value NpmHealth::to_json() const {
  using U = unsigned long long;
  return json::Object{{"manager", manager},
                      {"outdated", json::Value(static_cast<U>(outdated))},
                      {"audit", json::Object{{"critical", json::Value(static_cast<U>(audit.critical))},
                                             {"high", json::Value(static_cast<U>(audit.high))},
                                             {"moderate", json::Value(static_cast<U>(audit.moderate))},
                                             {"low", json::Value(static_cast<U>(audit.low))}}}};
}

json::Value CargoHealth::to_json() const {
  return json::Object{{"advisories", json::Value(static_cast<unsigned long long>(advisories))}};
}

// The exit status is not looked at: npm's outdated and audit exit non-zero when they find
// something, and that output is what the callers need.
Result<std::string> run_fixed(const fs::path& folder, const std::vector<std::string>& argv,
                                           std::chrono::milliseconds limit) {
  if (argv.empty()) return fail("could not run : no program");
  const std::string& program = argv.front();
  auto resolved = launch::resolve_program(program, agent_cli::fresh_path());
  if (!resolved) return fail("could not run " + program + ": it is not on the search path");
  launch::Command cmd(*resolved, std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.cwd = folder;
  // Asks the tools for unattended, colourless output, as colour codes would spoil the JSON.
  cmd.set_env("CI", "1").set_env("NO_COLOR", "1");
  launch::RunLimits limits;
  limits.timeout = limit;
  limits.max_output = 8 * 1024 * 1024;
  auto ran = launch::run(std::move(cmd), limits);
  if (!ran) return fail("could not run " + program + ": " + ran.error());
  if (ran->timed_out)
    return fail(text::join(argv, " ") + " gave up after " + std::to_string(limit.count() / 1000) + "s");
  return text::lossy_utf8(ran->out);
}

// The order decides when several lock files are present: pnpm comes before yarn, yarn before bun.
// With package.json alone the answer is npm.
std::optional<std::string> package_manager(const fs::path& folder) {
  if (!has_file(folder, "package.json")) return std::nullopt;
  if (has_file(folder, "pnpm-lock.yaml")) return "pnpm";
  if (has_file(folder, "yarn.lock")) return "yarn";
  if (has_file(folder, "bun.lockb") || has_file(folder, "bun.lock")) return "bun";
  return "npm";
}

std::optional<NpmHealth> npm_probe(const fs::path& folder, const fs::path& root, std::vector<std::string>& skipped,
                                   std::chrono::milliseconds limit) {
  auto manager = package_manager(folder);
  if (!manager) return std::nullopt;
  // npm is also the answer when no lock file was found, so without package-lock.json the root is
  // asked. An app holding only package.json under a root with pnpm-lock.yaml is probed with pnpm.
  if (*manager == "npm" && !has_file(folder, "package-lock.json"))
    if (auto of_root = package_manager(root)) manager = of_root;
  if (*manager == "yarn" || *manager == "bun") {
    skipped.push_back("npm: " + *manager + " has no `outdated --json`/`audit --json` this build reads");
    return std::nullopt;
  }
  if (!on_path(*manager)) {
    skipped.push_back("npm: `" + *manager + "` is not on PATH");
    return std::nullopt;
  }
  NpmHealth h;
  h.manager = *manager;
  // The two commands fail separately: one that fails leaves its field as it was and adds a line to
  // skipped, and the other's result is still returned.
  if (auto n = outdated_count(folder, *manager, limit)) h.outdated = *n;
  else skipped.push_back("npm outdated: " + n.error());
  if (auto a = audit_counts(folder, *manager, limit)) h.audit = *a;
  else skipped.push_back("npm audit: " + a.error());
  return h;
}

std::optional<CargoHealth> cargo_probe(const fs::path& app, const fs::path& root, std::vector<std::string>& skipped,
                                       std::chrono::milliseconds limit) {
  const fs::path& c = has_file(app, "Cargo.toml") || has_file(app, "Cargo.lock") ? app : root;
  if (!has_file(c, "Cargo.lock")) return std::nullopt;
  // cargo runs its audit subcommand through a separate program of this name, so finding cargo
  // alone would not be enough.
  if (!on_path("cargo-audit")) {
    skipped.push_back("cargo: `cargo-audit` is not installed (cargo install cargo-audit)");
    return std::nullopt;
  }
  auto out = run_fixed(c, {"cargo", "audit", "--json"}, limit);
  if (!out) {
    skipped.push_back("cargo audit: " + out.error().message);
    return std::nullopt;
  }
  auto v = output_json(*out, "cargo audit --json");
  if (!v) {
    skipped.push_back("cargo audit: " + v.error());
    return std::nullopt;
  }
  const json::Value* vul = v->find("vulnerabilities");
  const json::Value* count = vul ? vul->find("count") : nullptr;
  // A missing count is reported, not taken as 0, so an unexpected report cannot pass for one
  // without advisories.
  if (!count || count->kind() != json::Kind::Uint) {
    skipped.push_back("cargo audit: cargo audit --json carried no vulnerabilities.count");
    return std::nullopt;
  }
  return CargoHealth{count->as_uint()};
}

}  // namespace rez::health
