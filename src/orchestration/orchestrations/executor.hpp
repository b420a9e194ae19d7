#pragma once
// GET and PUT /api/orchestrations/executor: the local executor's governor,
// job list and live status in one answer, and the owner's change of the
// governor.
#include "net/http/http.hpp"

namespace rez::orchestrations {

http::Response executor_view();
// The body's `governor` member when it is an object that has one, else the
// whole body: 200 {"governor"}, or 400 {"error"} with the refusal.
http::Response executor_change(const http::Request& req);

}  // namespace rez::orchestrations
