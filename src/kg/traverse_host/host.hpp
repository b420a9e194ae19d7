#pragma once
// The service's traversal host: a project's graph from its kg folder, its
// repository folder from the project document, git's zero-context diff,
// the repository-relative path check and Razud's JSON answer when Razud is
// installed at its pinned version and has its wiring file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "zid/traverse/traverse.hpp"

namespace rez::traverse_host {

// The version of Razud the outline and map take answers from.
inline constexpr std::string_view kRazudPin = "0.16.0";

// A caller's repository-relative path: "that value is empty", "'{}' looks
// like a flag, not a value — refused", "'{}' is not a path inside the
// repository" (".." or absolute).
Result<std::string> check_repo_path(std::string_view value);
// A git ref or commit a caller sent: refused when it starts with "-".
Status check_not_flag(std::string_view value);

class ServiceHost final : public traverse::TraverseHost {
 public:
  explicit ServiceHost(std::filesystem::path root) : root_(std::move(root)) {}
  Result<traverse::GraphHandle> open_graph(std::string_view project) override;
  std::optional<std::filesystem::path> repo_folder(std::string_view project) override;
  Result<std::string> git_diff(const std::filesystem::path& folder, const std::optional<std::string>& base) override;
  Result<std::string> normalise_path(std::string_view project, std::string_view path) override;
  std::optional<json::Value> run_razud(std::string_view project, const std::filesystem::path& folder,
                                       const std::vector<std::string>& args, unsigned seconds) override;

 private:
  std::filesystem::path root_;
};

}  // namespace rez::traverse_host
