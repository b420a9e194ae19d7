#pragma once
// The change bus: the process-wide, in-memory log of "something changed"
// notices. Writers publish a ChangeNotice; readers keep a cursor (the sequence
// number of the last event they saw) and read the events after it. Only the
// newest `capacity` events are kept; a reader that fell further behind is told
// "gap" and starts again from the head.
//
// Publishing never fails and never waits for a reader. A reader that wants to
// wait without a thread of its own registers a wake callback (subscribe); one
// with a thread to spare can block in wait_past. Either way it then calls
// events_since.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/value.hpp"

namespace rez::bus {

struct ChangeNotice {
  std::optional<std::uint64_t> rev;  // the project's count after this event
  std::string entity;
  std::vector<std::string> fields;
  std::string source;
  std::optional<std::string> project;
  std::optional<std::string> id;
  std::optional<std::string> rid;
  std::optional<std::string> hlc;
  std::optional<std::string> device;
  std::optional<json::Value> data;
  std::uint64_t seq = 0;
  std::uint64_t ts = 0;  // Unix milliseconds
};

// A project's hybrid-clock stamp and the device id, when a store is open for it.
using StampProvider =
    std::function<std::optional<std::pair<std::string, std::string>>(const std::optional<std::string>& project)>;

// Called after each publish with the new head, outside the bus lock, on the
// publishing thread (once the answer of the request it serves is handed on):
// keep it short (post a wake-up, set a flag).
using Waker = std::function<void(std::uint64_t head)>;

struct Gap {};
using Since = std::variant<std::vector<ChangeNotice>, Gap>;

struct Resume {
  // Empty when the reader resumes at its cursor; else "first", "restart",
  // "ahead" or "overflow".
  std::string reason;
  std::uint64_t head = 0;
  bool resumes() const { return reason.empty(); }
};

class ChangeBus {
 public:
  // A capacity of 0 is taken as 1.
  explicit ChangeBus(std::uint64_t capacity, StampProvider stamps = {});
  ChangeBus(const ChangeBus&) = delete;
  ChangeBus& operator=(const ChangeBus&) = delete;

  const std::string& epoch() const { return epoch_; }
  std::uint64_t capacity() const { return capacity_; }

  std::uint64_t publish(const std::optional<std::string>& project, std::string_view entity,
                        const std::optional<std::string>& id, const std::optional<std::string>& rid,
                        std::vector<std::string> fields, std::string_view source,
                        std::optional<json::Value> data = std::nullopt);

  std::uint64_t head() const;
  Since events_since(std::uint64_t cursor, std::size_t limit) const;
  Resume resume_check(const std::optional<std::string_view>& epoch, std::uint64_t cursor, bool wants_resume) const;
  std::uint64_t revision(const std::optional<std::string>& project, const std::vector<std::string>& entities) const;
  std::uint64_t revision_global(const std::vector<std::string>& entities) const;

  // Wake callbacks: subscribe gives an id for unsubscribe. A callback may
  // unsubscribe itself or others; it must not publish. The service's own
  // loops (the plan-drift loop, the change-event rules) subscribe with
  // `own` true; a client's change feed does not.
  std::uint64_t subscribe(Waker waker, bool own = false);
  void unsubscribe(std::uint64_t id);
  // The live subscriptions and how many of them are the service's own,
  // read without the bus's lock (each number is current on its own; the
  // pair may be a moment apart).
  struct ReceiverCounts {
    std::uint64_t live = 0;
    std::uint64_t own = 0;
  };
  ReceiverCounts receiver_counts() const;
  // Blocks until the head passes `seq` or the time runs out; the head then.
  std::uint64_t wait_past(std::uint64_t seq, std::chrono::milliseconds timeout) const;

 private:
  const std::string epoch_;
  const std::uint64_t capacity_;
  const StampProvider stamps_;

  mutable std::mutex m_;
  // The newest events, oldest first from ring_start_ once the ring is full;
  // a full ring's slots are written over in place, so a publish neither
  // allocates nor frees a slot.
  std::vector<ChangeNotice> ring_;
  std::size_t ring_start_ = 0;
  const ChangeNotice& ring_at(std::size_t i) const { return ring_[(ring_start_ + i) % ring_.size()]; }
  std::uint64_t next_seq_ = 1;
  std::map<std::string, std::uint64_t, std::less<>> project_revs_;
  // Keyed by (scope, entity); looked up by views of the two names, so a
  // publish counts without building the key when the entry is there.
  struct ScopeEntityLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const int c = std::string_view(a.first).compare(std::string_view(b.first));
      return c < 0 || (c == 0 && std::string_view(a.second) < std::string_view(b.second));
    }
  };
  std::map<std::pair<std::string, std::string>, std::uint64_t, ScopeEntityLess> entity_revs_;
  std::map<std::string, std::uint64_t, std::less<>> global_revs_;

  // The head signal and its waiters.
  mutable std::mutex head_m_;
  mutable std::condition_variable head_cv_;
  std::uint64_t head_ = 0;
  std::uint64_t next_waker_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Waker>>> wakers_;
  // The wakers as a publish calls them, made again when one comes or goes,
  // so a publish takes one reference instead of copying the list.
  std::shared_ptr<const std::vector<std::shared_ptr<Waker>>> wake_list_;
  void refresh_wake_list();
  std::vector<std::uint64_t> own_wakers_;
  std::atomic<std::uint64_t> live_count_{0};
  std::atomic<std::uint64_t> own_count_{0};
};

std::unique_ptr<ChangeBus> create(std::uint64_t capacity);

// The process bus, made on first use: capacity 8192, stamped from the open
// project stores. Every function below works on it.
ChangeBus& process_bus();

std::uint64_t publish(const std::optional<std::string>& project, std::string_view entity,
                      const std::optional<std::string>& id, const std::optional<std::string>& rid,
                      std::vector<std::string> fields, std::string_view source,
                      std::optional<json::Value> data = std::nullopt);
// A notice without project, id, fields or data, from the current actor.
std::uint64_t notify(std::string_view entity);
// A notice for one project from the current actor. Without fields, the
// calling thread's newest matching change context supplies id, rid and fields.
std::uint64_t notify_project(const std::string& project, std::string_view entity,
                             const std::optional<std::string>& id = std::nullopt,
                             std::vector<std::string> fields = {});
// The projects generation: one process-wide count that every project save
// and deletion advances, so readers can tell cheaply that the project list
// may have changed. advance gives the new value.
std::uint64_t projects_generation();
std::uint64_t advance_projects_generation();
// The application event that the project list changed: a global "projects"
// notice from the current actor.
std::uint64_t publish_projects_changed();

std::uint64_t head();
Since events_since(std::uint64_t cursor, std::size_t limit);
Resume resume_check(const std::optional<std::string_view>& epoch, std::uint64_t cursor, bool wants_resume);
std::uint64_t revision(const std::optional<std::string>& project, const std::vector<std::string>& entities);
std::uint64_t revision_global(const std::vector<std::string>& entities);

// What a writer is about to change, for the notices made inside the write.
// Push before the write, pop after it on every path (ContextScope does both);
// the stack is the calling thread's own.
struct ChangeContext {
  std::string project;
  std::string entity;
  std::optional<std::string> id;
  std::optional<std::string> rid;
  std::vector<std::string> fields;
};
void push_change_context(ChangeContext context);
void pop_change_context();
std::optional<ChangeContext> find_change_context(std::string_view entity, std::string_view project,
                                                 const std::optional<std::string>& id);
class ContextScope {
 public:
  explicit ContextScope(ChangeContext context) { push_change_context(std::move(context)); }
  ~ContextScope() { pop_change_context(); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
};

// Order kept; payload-free events with the same (project, entity, id, rid,
// source) fold into the newest, their field lists merged.
std::vector<ChangeNotice> coalesce(const std::vector<ChangeNotice>& events);
json::Value event_json(const ChangeNotice& event);
// {"t":"changes","epoch","from","to","events"}.
json::Value changes_message(std::string_view epoch, std::uint64_t from, std::uint64_t to,
                            const std::vector<ChangeNotice>& events);

}  // namespace rez::bus
