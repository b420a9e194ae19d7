#pragma once
// The two TanStack command-line commands run for a project through npx:
// search-docs and create. Argument lists are built from the request (a value
// that could pass for an option is refused), and the program runs in its own
// process group under a time limit, its output captured.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::tanstack_cli {

namespace fs = std::filesystem;

struct TanstackCliBody {
  std::string subcommand;
  std::optional<std::string> query, library;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> project_name, template_name, package_manager;
  std::vector<std::string> add_ons;
  bool blank = false;
  bool no_install = false;
  std::optional<std::string> framework;
  static const json::Record<TanstackCliBody>& json_record();
};

struct TanstackRun {
  bool ok = false;
  std::optional<std::int64_t> exit_code;
  std::string out, err;
  bool timed_out = false;
  std::vector<std::string> argv;
  json::Value to_json() const;
};

using Ran = Result<TanstackRun>;

bool is_proxied(std::string_view subcommand);
// "'<sub>' is not proxied — only create|search-docs run through this tool"
std::string not_proxied(std::string_view subcommand);
Result<std::string> check_value(std::string_view v);

Ran search_docs(const fs::path& folder, std::string_view query, const std::optional<std::string>& library,
                const std::optional<std::string>& framework, std::optional<std::uint64_t> limit);
Ran create(const fs::path& folder, const TanstackCliBody& body);
Ran run(const std::vector<std::string>& argv, const fs::path& folder, std::chrono::milliseconds limit);
Ran run_with(const std::vector<std::string>& argv, const fs::path& folder, std::chrono::milliseconds limit,
             const std::vector<std::pair<std::string, std::string>>& extra_env);

}  // namespace rez::tanstack_cli
