// The restore question's answer, followed without holding a thread: each
// wait is a wake-up of the question's change notice or its deadline.
#include <algorithm>
#include <chrono>

#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "orchestration/session_restore/restore.hpp"
#include "planning/questions/store.hpp"
#include "planning/questions/waits.hpp"
#include "base/fault/fault.hpp"
#include "service/logs/logs.hpp"
#include "terminals/restore_gate/restore_gate.hpp"

namespace rez::session_restore {

namespace {

using namespace std::chrono_literals;

// Coroutine that reads the question, acts on a final status, or sleeps until the next change. It
// yields true only after an answer containing "resume" has released the panes; a dismissal,
// another answer or too many failed reads yield false. The strings are taken by value so they live
// on in the coroutine frame across suspensions.
api::Async<bool> follow(std::shared_ptr<state::ControlPlaneState> st, std::string project, std::string id) {
  const auto root = st->root;
  std::uint32_t misses = 0;
  for (;;) {
    // Subscribing comes before the read: a change landing between the two still wakes the wait
    // below, where the reverse order could miss it.
    const std::string key = questions::waiting_key(root, project, id);
    auto sub = questions::subscribe(key);
    auto reading = api::on_pool([root, project, id] { return questions::query(root, project, id); });
    auto got = co_await reading;
    if (!got || !*got) {
      questions::unsubscribe(key, sub.id);
      // Counts failed reads in a row, as a good one resets it: after 20 pauses of 5 seconds, about
      // 100 seconds, the 21st failure gives up.
      if (++misses > 20) co_return false;
      api::Later<bool> pause;  // never given: a 5-second sleep
      auto slept = pause.wait(5s);
      (void)co_await slept;
      continue;
    }
    misses = 0;
    const auto& q = **got;
    if (q.status == "answered") {
      questions::unsubscribe(key, sub.id);
      const auto& ids = q.answer ? q.answer->option_ids : std::vector<std::string>{};
      if (std::find(ids.begin(), ids.end(), "resume") == ids.end()) co_return false;
      restore_gate::close_breaker(*restore_gate::global());
      auto releasing = api::on_pool([] { return release_all(); });
      auto n = co_await releasing;
      logs::info_with_details("restore", "the Inbox said yes: " + std::to_string(n ? *n : 0) + " waiting pane(s) started");
      co_return true;
    }
    if (q.status == "dismissed") {
      questions::unsubscribe(key, sub.id);
      co_return false;
    }
    // The result is ignored because a notice and the 100-second deadline both lead to a fresh
    // read.
    auto woken = sub.later.wait(100s);
    (void)co_await woken;
    questions::unsubscribe(key, sub.id);
  }
}

}  // namespace

void start_answer_waiter(const std::shared_ptr<state::ControlPlaneState>& st, std::string project,
                         std::string question_id) {
  follow(st, std::move(project), std::move(question_id)).start([](std::optional<bool>, std::exception_ptr ep) {
    if (ep) fault::caught("restore answer", ep);
  });
}

}  // namespace rez::session_restore
