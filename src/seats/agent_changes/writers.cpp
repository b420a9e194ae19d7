// The hook route's intake and the two writer threads: bounded queues,
// offers that never wait, and the queued-bytes and dropped counters.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "base/json/write.hpp"
#include "seats/agent_changes/capture.hpp"
#include "seats/agent_changes/claude_hook.hpp"
#include "service/logs/logs.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::agent_changes {

namespace {

// Sorts hook payloads into a shell queue and an edit queue, each drained by one thread that hands
// its jobs to process_payload. Both queues share one byte count: enqueue_hook adds a payload's
// size before offering it, and the size is taken off again by the consumer, or by enqueue_hook
// itself when the offer is refused.
constexpr std::string_view kWriterSource = "agent_changes";

std::atomic<std::uint64_t>& pending_bytes() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}
std::atomic<std::uint64_t>& dropped() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

void writer_warn(const std::string& m) { logs::write_entry(logs::Level::Warn, kWriterSource, kWriterSource, m); }

// Subtracts without going below zero.
void take_bytes(std::uint64_t size) {
  auto& n = pending_bytes();
  std::uint64_t cur = n.load();
  // A failed exchange reloads cur, so the floor is worked out afresh: 10 less 25 gives 0, where a
  // plain unsigned subtraction would wrap.
  while (!n.compare_exchange_weak(cur, cur > size ? cur - size : 0)) {
  }
}

// One bounded queue with one consumer thread.
struct WriterQueue {
  std::mutex m;
  std::condition_variable ready;
  std::deque<WriterJob> jobs;
  std::size_t capacity = 0;
  bool alive = false;  // the consumer thread started
};

enum class Offer { Queued, Full, Gone };

Offer offer(WriterQueue& q, WriterJob job) {
  {
    std::lock_guard lk(q.m);
    if (!q.alive) return Offer::Gone;
    if (q.jobs.size() >= q.capacity) return Offer::Full;
    q.jobs.push_back(std::move(job));
  }
  q.ready.notify_one();
  return Offer::Queued;
}

void writer_loop(WriterQueue& q) {
  WriterCaches caches;
  for (;;) {
    WriterJob job;
    {
      std::unique_lock lk(q.m);
      // The predicate covers spurious wakeups and jobs queued before the wait began.
      q.ready.wait(lk, [&] { return !q.jobs.empty(); });
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    // The lock is already released, so offers go on while the payload is processed; the byte count
    // covers waiting jobs only.
    take_bytes(job.size);
    // An exception leaving the thread function would end the whole process.
    try {
      (void)process_payload(job, caches);
    } catch (...) {
      writer_warn("a hook payload made the writer panic; it was skipped");
    }
  }
}

std::shared_ptr<WriterQueue> spawn_writer(const std::string& name, std::size_t capacity) {
  auto q = std::make_shared<WriterQueue>();
  q->capacity = capacity;
  try {
    // Set before the queue is returned, so no offer can see it half made; a failed start turns it
    // back and offers then get Gone.
    q->alive = true;
    runtime_threads::start_thread(name, [q, name] {
      // Linux allows 15 characters and a terminator, so the names become agent-changes-s and
      // agent-changes-w.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      writer_loop(*q);
    });
  } catch (const std::exception& e) {
    q->alive = false;
    writer_warn("the " + name + " thread did not start: " + e.what());
  }
  return q;
}

WriterQueue& shell_queue() {
  static std::shared_ptr<WriterQueue> q = spawn_writer("agent-changes-shell", kShellQueueJobs);
  return *q;
}
WriterQueue& edit_queue() {
  static std::shared_ptr<WriterQueue> q = spawn_writer("agent-changes-writer", kEditQueueJobs);
  return *q;
}

}  // namespace

std::uint64_t queued_bytes() { return pending_bytes().load(); }
std::uint64_t dropped_payloads() { return dropped().load(); }

void enqueue_hook(const std::filesystem::path& root, const json::Value& payload, const HookContext& who) {
  if (!enabled()) return;
  const bool shell = is_bash_tool_event(payload);
  if (!shell && !is_edit_tool_event(payload)) return;
  const std::uint64_t size = json::write(payload).size();
  if (pending_bytes().load() + size > kMaxPendingBytes) {
    ++dropped();
    writer_warn("the writer queue holds too many bytes; a hook payload was left for the next catch-up");
    return;
  }
  // Added before the offer: a quick consumer could otherwise subtract first, stop at zero, and
  // leave this size counted for good.
  pending_bytes() += size;
  const Offer o = offer(shell ? shell_queue() : edit_queue(), WriterJob{who, payload, size, root});
  if (o == Offer::Queued) return;
  take_bytes(size);
  ++dropped();
  writer_warn(o == Offer::Full ? "a writer queue is full; a hook payload was left for the next catch-up"
                               : "a writer thread is gone; a hook payload was left for the next catch-up");
}

}  // namespace rez::agent_changes
