#pragma once
// POST /api/mcp-oauth/:provider/test: each chosen product's server opened
// with the saved sign-in (initialize, initialized, tools/list, the session
// ended), one product after the other.
#include "control/api/adapter.hpp"
#include "control/api/param.hpp"

namespace rez::mcp_oauth {

using TestedProvider = api::Param<"provider">;
api::Async<http::Response> test_provider(api::Context& cx, const TestedProvider& id);

}  // namespace rez::mcp_oauth
