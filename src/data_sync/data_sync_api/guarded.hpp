#pragma once
// The sync API's handlers as the router calls them: one that throws is
// answered like every other failure of the API, 500 with {"error": what
// happened}, and the service goes on.
#include <exception>
#include <utility>

#include "base/fault/fault.hpp"
#include "base/json/value.hpp"
#include "control/api/adapter.hpp"

namespace rez::data_sync_api {

using Answer = Result<json::Value, api::Failure>;

template <auto F>
struct Guarded;
template <class... A, Answer (*F)(api::Context&, A...)>
struct Guarded<F> {
  static Answer run(api::Context& cx, A... a) {
    try {
      return F(cx, std::forward<A>(a)...);
    } catch (...) {
      return std::unexpected(api::error_body(500, fault::caught("sync api", std::current_exception())));
    }
  }
};

}  // namespace rez::data_sync_api
