#pragma once
// A project started from a template the hosted builder publishes in Ruz
// Irazuzaru: a platform project made for it, the template's repository
// tpl-<id> forked into it, the fork cloned and checked as a template tree.
// A fork that comes to nothing archives the platform project again. Every
// call blocks: run it on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"

namespace rez::builder {
class ZevireruApi;
}

namespace rez::template_remote {

struct ForkedRepo {
  std::string zevireru_project_id;  // the platform project made for the new project
  std::string remote;               // the fork's address
  std::string commit;               // what the clone stands on
};

// Through the platform (the hosted one at the builder's base address in the
// service): the platform project (origin "desktop"), the fork, the clone
// into `target` (its default branch checked out when the clone has none),
// then the checks: a commit, .mossgate/template.json a file, no symbolic
// link under .mossgate. The sentence of the step that failed otherwise.
Result<ForkedRepo> fork_and_clone(builder::ZevireruApi& platform, std::string_view template_id,
                                  std::string_view name, const std::optional<std::string>& kind,
                                  const std::filesystem::path& target);

// Archives the platform project; a failure is only logged (target
// "template_remote").
void archive_zevireru_project(builder::ZevireruApi& platform, std::string_view id);

// The first symbolic link under `folder` (names in byte order, depth
// first, links never followed); none when there is none.
std::optional<std::filesystem::path> first_link_under(const std::filesystem::path& folder);

}  // namespace rez::template_remote
