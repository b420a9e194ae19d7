#pragma once
// The forward of /api/builder/admin/*rest to the hosted builder's admin API
// (every method): the method, admin_path, the protected namespace,
// admin_query, a body of at most 1 MiB that is JSON, in that order; then the
// request with the caller's account's token and the builder's answer.
#include "control/api/adapter.hpp"

namespace rez::builder_admin {

http::Response forward(api::Context& cx);

}  // namespace rez::builder_admin
