#pragma once
// The release workflow a passed manual-test session starts on the Git
// server: the workflow file and the ref and inputs it is dispatched with.
#include <string_view>

#include "base/result/result.hpp"

namespace rez::session_release {

inline constexpr std::string_view kReleaseWorkflow = "rez-release.yml";
inline constexpr std::string_view kNotDispatchable =
    "the session's tag or commit is not something a workflow can be dispatched with";

// Nothing when the session's tag (the ref the workflow runs on) is 1 to 80
// bytes of ASCII letters, digits, '-', '.' and '_' and its commit is 40
// hexadecimal digits; else kNotDispatchable. An empty tag is refused: the
// Git server would take an empty ref for its default branch and release
// whatever stands there.
Status check_dispatchable(std::string_view tag, std::string_view sha);

}  // namespace rez::session_release
