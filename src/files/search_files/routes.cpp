#include "files/search_files/routes.hpp"

#include <memory>

#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "files/files_top/root.hpp"
#include "files/search_files/search_files.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::search_files {

namespace {

// Held by the streamed body: when the transport lets the body go (the
// client closed, or the body ended) the search is told to stop.
struct CancelOnDrop {
  CancelFlag flag;
  std::string channel;
  CancelOnDrop(CancelFlag f, std::string c) : flag(std::move(f)), channel(std::move(c)) {}
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() {
    flag->store(true);
    forget_channel(channel, flag);
  }
};

Result<http::Response, api::Failure> post_search(api::Context& cx, const SearchBody& body) {
  auto channel = channel_name(body.channel);
  if (!channel) return std::unexpected(api::bad_request("channel may be at most 64 characters"));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  claim_channel(*channel, flag);
  PlanInputs in;
  in.projects_root = cx.state().root;
  in.files_root = [root = cx.state().root]() -> Result<std::string> {
    auto r = files_top::resolve_root(root);
    if (!r) return std::unexpected(std::move(r.error()));
    return r->path;
  };
  auto planned = plan(in, body);
  if (!planned) {
    forget_channel(*channel, flag);
    return std::unexpected(api::error_body(planned.error().status, std::move(planned.error().message)));
  }
  auto held = std::make_shared<const SearchPlan>(std::move(*planned));
  auto guard = std::make_shared<CancelOnDrop>(flag, *channel);
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/x-ndjson");
  r.headers.set("cache-control", "no-store");
  r.stream = [held, flag, name = *channel, guard](std::function<void(std::string_view, bool)> sink) {
    // The walk blocks on the disk for up to its budget: a thread of its own,
    // never one of the pool's.
    runtime_threads::start_thread("rez-search", [held, flag, name, sink = std::move(sink)] {
      run_search(*held, flag, name, sink);
    });
  };
  return r;
}

}  // namespace

void router(api::Routes& routes) { routes.post("/api/search/files", &post_search); }

}  // namespace rez::search_files
