#pragma once
// The journal entry of a record write forced past MDX validation.
#include <string_view>

#include "base/json/value.hpp"

namespace rez::state {
struct ControlPlaneState;
}

namespace rez::api {

// When body.mdx.forced is true, journals "mdx_forced" with {path, problems}
// in the project's changelog; a failure to journal is dropped.
void note_forced_mdx(const state::ControlPlaneState& st, std::string_view project_id, const json::Value& body,
                     std::string_view path);

}  // namespace rez::api
