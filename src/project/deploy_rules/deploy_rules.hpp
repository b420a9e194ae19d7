#pragma once
// The deploy targets a project declares (its settings' `deploy.targets`).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::deployments {

inline constexpr std::size_t kMaxTargets = 64;

struct Target {
  std::string id;
  std::string kind;
  std::string name;
  std::optional<std::string> url;
  std::optional<std::string> env;
  std::optional<std::string> path;
};

// The kinds a target may have, in order.
const std::vector<std::string>& kinds();

// A Cloudflare resource name: 1-63 of letters, digits, '.', '_', '-', not
// starting with '.' and with no "..".
bool is_resource_name(std::string_view s);

// A folder inside the repository: 1-200 bytes, relative, no control
// character, no ".." part.
bool is_repo_folder(std::string_view s);

// The first failure of the list, checked target by target in order.
Status check_targets(const std::vector<Target>& targets);

}  // namespace rez::deployments
