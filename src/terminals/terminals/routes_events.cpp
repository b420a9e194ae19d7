// GET /api/terminals/events: one page of the terminal event stream, held
// open up to `wait` seconds (60 at most) until a matching event comes.
#include <chrono>

#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "terminals/terminal_control/actions.hpp"
#include "terminals/terminal_events/events.hpp"
#include "terminals/terminals/queries.hpp"
#include "terminals/terminals/routes.hpp"

namespace rez::terminals {

api::Async<http::Response> terminal_events_route(api::Context&, TerminalEventsQuery q) {
  namespace te = terminal_events;
  auto filter = te::make_filter(q.project, q.kind, q.label, q.terminal, q.events);
  if (!filter) co_return api::render(terminal_control::refusal(400, filter.error()));
  const auto wait_s = std::min<std::uint64_t>(q.wait.value_or(0), 60);
  const std::size_t limit = q.limit ? std::clamp<std::uint64_t>(*q.limit, 1, 1000) : 1000;
  const std::optional<std::string> epoch = q.epoch;
  const auto answer = [](const te::Page& p) {
    return http::Response::json_text(200, json::write(te::page_json(p)));
  };
  auto page = te::events_since(q.since.value_or(te::head()), epoch, *filter, limit);
  if (wait_s == 0 || !page.events.empty() || page.gap) co_return answer(page);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  std::uint64_t cursor = page.next;
  for (;;) {
    api::Later<bool> woken;
    // A give resumes the wait on the runtime's executor, so the request
    // never goes on on a terminal's own thread.
    const auto waker = te::add_waker([woken] { woken.give(true); });
    page = te::events_since(cursor, std::nullopt, *filter, limit);
    if (!page.events.empty() || page.gap) {
      te::remove_waker(waker);
      co_return answer(page);
    }
    cursor = page.next;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      te::remove_waker(waker);
      co_return answer(te::Page{{}, cursor, false});
    }
    co_await woken.wait(left);
    te::remove_waker(waker);
  }
}

}  // namespace rez::terminals
