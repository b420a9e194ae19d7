/*
 * Serves the allocator's memory report, the same report with a trim result added, and a fixed
 * refusal for heap profiles.
 */
#include "control/diag/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "service/allocator/allocator.hpp"

namespace rez::diag {

namespace {

allocator::MemoryReport memory_route(api::Context&) { return allocator::memory_report(); }

// The platform's allocator gives nothing back on request here, and the
// answer says so.
json::Value trim_route(api::Context&) {
  // Extends the plain report, so both routes show the same fields and cannot drift apart.
  json::Value v = json::to_value(allocator::memory_report());
  v.as_object().set("trimmed", false);
  return v;
}

// Answers 501 without looking at the request, since there is no profiler to start.
http::Response heap_profile_route(api::Context&) {
  return api::error_response(api::ApiError{
      501, "this build has no heap profiler (build kivd with its heap-profiling feature switched on to take one)"});
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/diag/memory", &memory_route);
  routes.post("/api/diag/malloc-trim", &trim_route);
  routes.post("/api/diag/heap-profile", &heap_profile_route, api::Runs::WhereRead);
}

}  // namespace rez::diag
