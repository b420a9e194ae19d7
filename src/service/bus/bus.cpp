/*
 * Numbers change notices, keeps the newest in a ring and wakes those who wait for them. publish
 * fills a slot and raises the revision counts under m_, then moves head_ under head_m_, and last
 * hands the wakers to after_answer; the two locks are never held together. Readers go from a waker
 * or wait_past to events_since, and resume_check tells whether an old cursor still holds. The free
 * functions work on the process bus, where notify_project fills in details from the calling
 * thread's change contexts.
 */
#include "service/bus/bus.hpp"

#include <algorithm>
#include <atomic>
#include <random>
#include <tuple>

#include "base/clock/clock.hpp"
#include "base/hash/hash.hpp"
#include "service/actor_slots/actor_slots.hpp"
#include "service/after_answer/after_answer.hpp"
#include "store/handle/handle.hpp"

namespace rez::bus {

namespace {

// Two draws fill the upper and lower halves of 64 bits. A cursor has meaning within one epoch, so
// resume_check compares this name to spot a cursor from another bus.
std::string fresh_epoch() {
  std::random_device rd;
  std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  char buf[17];
  return std::string(hash::to_hex16(v, buf));
}

std::uint64_t now_ms() {
  auto ms = clock::now_unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

template <class M, class K>
std::uint64_t count_of(const M& map, const K& key) {
  auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

using NamePair = std::pair<std::string_view, std::string_view>;

// One more for (scope, entity), the key made only when it is new.
template <class M>
void count_one(M& map, std::string_view scope, std::string_view entity) {
  auto it = map.find(NamePair{scope, entity});
  if (it == map.end()) it = map.emplace(std::pair<std::string, std::string>{scope, entity}, 0).first;
  ++it->second;
}

}  // namespace

ChangeBus::ChangeBus(std::uint64_t capacity, StampProvider stamps)
    : epoch_(fresh_epoch()), capacity_(capacity == 0 ? 1 : capacity), stamps_(std::move(stamps)) {
  // The ring's slots are taken once (pages are touched only as they fill),
  // so no publish moves the ring under the lock as it grows.
  ring_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, 8192)));
}

std::uint64_t ChangeBus::publish(const std::optional<std::string>& project, std::string_view entity,
                                 const std::optional<std::string>& id, const std::optional<std::string>& rid,
                                 std::vector<std::string> fields, std::string_view source,
                                 std::optional<json::Value> data) {
  // Taken before the lock, so with several publishers ts need not rise with seq; seq is the order
  // to rely on.
  const std::uint64_t ts = now_ms();
  std::optional<std::pair<std::string, std::string>> stamp;
  // The provider takes the store cache's own locks: never under ours.
  if (stamps_) stamp = stamps_(project);

  std::uint64_t seq;
  {
    std::lock_guard lk(m_);
    seq = next_seq_++;
    ChangeNotice* n;
    if (ring_.size() < capacity_) {
      n = &ring_.emplace_back();
    } else {
      // Full: the oldest slot is reused and the start moves on. With capacity 3 and events 1, 2, 3
      // from slot 0, event 4 goes into slot 0 and the start becomes 1, so the ring reads 2, 3, 4.
      n = &ring_[ring_start_];
      ring_start_ = (ring_start_ + 1) % ring_.size();
    }
    // A reused slot still holds an older event, so each member is set or reset here; a member
    // added to ChangeNotice needs the same, or the old event's value would show in the new one.
    n->seq = seq;
    n->ts = ts;
    n->entity.assign(entity);
    n->fields = std::move(fields);
    n->source.assign(source);
    n->project = project;
    n->id = id;
    n->rid = rid;
    if (stamp) {
      n->hlc = std::move(stamp->first);
      n->device = std::move(stamp->second);
    } else {
      n->hlc.reset();
      n->device.reset();
    }
    n->data = std::move(data);
    const std::string_view scope = project ? std::string_view(*project) : std::string_view();
    if (project) n->rev = ++project_revs_[*project];
    else n->rev.reset();
    count_one(entity_revs_, scope, entity);
    // A change to one record also counts under "records:" and its id, so revision can follow a
    // single record.
    if (entity == "records" && id) count_one(entity_revs_, scope, "records:" + *id);
    auto g = global_revs_.find(entity);
    if (g == global_revs_.end()) g = global_revs_.emplace(std::string(entity), 0).first;
    ++g->second;
  }

  std::shared_ptr<const std::vector<std::shared_ptr<Waker>>> wake;
  {
    // Done after the ring is written, so whoever sees head N knows the events up to N are already
    // recorded.
    std::lock_guard lk(head_m_);
    // Two publishers may finish out of order; the head only moves forward.
    head_ = std::max(head_, seq);
    wake = wake_list_;
  }
  head_cv_.notify_all();
  // The change is recorded and the head moved: its listeners are woken once
  // the answer of the request that made it is on its way (at once outside
  // a request), since waking a thread may cost more than the request.
  if (wake)
    after_answer::defer([wake = std::move(wake), seq] {
      for (const auto& w : *wake) (*w)(seq);
    });
  return seq;
}

std::uint64_t ChangeBus::head() const {
  std::lock_guard lk(head_m_);
  return head_;
}

// With events 5 to 8 held and limit large enough, cursor 6 starts at offset 2 and gives 7 and 8,
// cursor 4 gives all four, cursor 3 is a gap because 4 is gone, and cursor 8 or more gives an
// empty list. An empty ring ends in that last case too, so ring_at is not reached with a size of
// 0.
Since ChangeBus::events_since(std::uint64_t cursor, std::size_t limit) const {
  std::lock_guard lk(m_);
  const std::uint64_t oldest = ring_.empty() ? next_seq_ : ring_at(0).seq;
  if (cursor < oldest - 1) return Gap{};
  std::vector<ChangeNotice> out;
  if (cursor >= next_seq_ - 1) return out;
  // The ring holds consecutive sequence numbers, so the first wanted event
  // sits at a known offset.
  std::size_t from = static_cast<std::size_t>(cursor + 1 - oldest);
  std::size_t count = std::min(limit, ring_.size() - from);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(ring_at(from + i));
  return out;
}

// The epoch is tested before the cursor, because a number from another epoch cannot be compared
// with this head. With events 5 to 8 held, cursor 4 resumes, 3 is "overflow" and 9 is "ahead"; the
// lower bound matches the gap test of events_since.
Resume ChangeBus::resume_check(const std::optional<std::string_view>& epoch, std::uint64_t cursor,
                               bool wants_resume) const {
  std::lock_guard lk(m_);
  const std::uint64_t head = next_seq_ - 1;
  if (!epoch || !wants_resume) return {"first", head};
  if (*epoch != epoch_) return {"restart", head};
  if (head < cursor) return {"ahead", head};
  const std::uint64_t oldest = ring_.empty() ? next_seq_ : ring_at(0).seq;
  if (oldest <= cursor + 1) return {"", head};
  return {"overflow", head};
}

std::uint64_t ChangeBus::revision(const std::optional<std::string>& project,
                                  const std::vector<std::string>& entities) const {
  std::lock_guard lk(m_);
  const std::string_view scope = project ? std::string_view(*project) : std::string_view();
  std::uint64_t sum = 0;
  // The "*" entity counts towards any set of entities. Without a scope this would be the same
  // entry as the last one below, so it is skipped to count once. Counts of 1 for (p, *), 2 for (p,
  // a) and 3 for ("", *) give 6 for project p and entity a.
  if (!scope.empty()) sum += count_of(entity_revs_, NamePair{scope, "*"});
  for (const auto& e : entities) sum += count_of(entity_revs_, NamePair{scope, e});
  sum += count_of(entity_revs_, NamePair{"", "*"});
  return sum;
}

std::uint64_t ChangeBus::revision_global(const std::vector<std::string>& entities) const {
  std::lock_guard lk(m_);
  std::uint64_t sum = 0;
  for (const auto& e : entities) sum += count_of(global_revs_, e);
  return sum;
}

// Ids are not reused. A waker hears of publishes that take the list after this point, so a reader
// that needs earlier events has to call events_since itself.
std::uint64_t ChangeBus::subscribe(Waker waker, bool own) {
  std::lock_guard lk(head_m_);
  auto id = next_waker_++;
  wakers_.emplace_back(id, std::make_shared<Waker>(std::move(waker)));
  refresh_wake_list();
  live_count_.store(wakers_.size(), std::memory_order_relaxed);
  if (own) {
    own_wakers_.push_back(id);
    own_count_.store(own_wakers_.size(), std::memory_order_relaxed);
  }
  return id;
}

// Wakers run without head_m_, which is what lets a callback call this. A publish that took its
// list earlier may still call the waker once this has returned.
void ChangeBus::unsubscribe(std::uint64_t id) {
  std::lock_guard lk(head_m_);
  std::erase_if(wakers_, [id](const auto& w) { return w.first == id; });
  refresh_wake_list();
  std::erase(own_wakers_, id);
  live_count_.store(wakers_.size(), std::memory_order_relaxed);
  own_count_.store(own_wakers_.size(), std::memory_order_relaxed);
}

// The caller holds head_m_. A new list is built and the old one left untouched, because a publish
// may be walking it without the lock.
void ChangeBus::refresh_wake_list() {
  if (wakers_.empty()) {
    wake_list_.reset();
    return;
  }
  auto list = std::make_shared<std::vector<std::shared_ptr<Waker>>>();
  list->reserve(wakers_.size());
  for (const auto& [_, w] : wakers_) list->push_back(w);
  wake_list_ = std::move(list);
}

ChangeBus::ReceiverCounts ChangeBus::receiver_counts() const {
  return {live_count_.load(std::memory_order_relaxed), own_count_.load(std::memory_order_relaxed)};
}

std::uint64_t ChangeBus::wait_past(std::uint64_t seq, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(head_m_);
  // The predicate covers early wake-ups and a head already past seq. After a timeout the result
  // may not be above seq, so callers compare it.
  head_cv_.wait_for(lk, timeout, [&] { return head_ > seq; });
  return head_;
}

std::unique_ptr<ChangeBus> create(std::uint64_t capacity) { return std::make_unique<ChangeBus>(capacity); }

ChangeBus& process_bus() {
  // Never destroyed: a terminal's wait thread may still publish its exit
  // while the process runs its exit handlers.
  static ChangeBus& bus = *new ChangeBus(8192, [](const std::optional<std::string>& project) {
    return store::store_handle::stamp_for_project(project);
  });
  return bus;
}

std::uint64_t publish(const std::optional<std::string>& project, std::string_view entity,
                      const std::optional<std::string>& id, const std::optional<std::string>& rid,
                      std::vector<std::string> fields, std::string_view source, std::optional<json::Value> data) {
  return process_bus().publish(project, entity, id, rid, std::move(fields), source, std::move(data));
}

std::uint64_t notify(std::string_view entity) {
  return publish(std::nullopt, entity, std::nullopt, std::nullopt, {}, actor::current_name());
}

std::uint64_t notify_project(const std::string& project, std::string_view entity, const std::optional<std::string>& id,
                             std::vector<std::string> fields) {
  const std::string source = actor::current_name();
  // Given fields win and the contexts are not looked at. Otherwise a matching context's id
  // replaces the given one, and without a match the notice goes out with no rid or fields.
  if (!fields.empty()) return publish(project, entity, id, std::nullopt, std::move(fields), source);
  if (auto c = find_change_context(entity, project, id))
    return publish(project, entity, c->id, c->rid, std::move(c->fields), source);
  return publish(project, entity, id, std::nullopt, {}, source);
}

namespace {
std::atomic<std::uint64_t> g_projects_generation{0};
}  // namespace

std::uint64_t projects_generation() { return g_projects_generation.load(); }
// This publishes nothing, and publish_projects_changed does not advance the count, so a writer
// wanting both calls both. fetch_add gives the old value, hence the 1.
std::uint64_t advance_projects_generation() { return g_projects_generation.fetch_add(1) + 1; }
std::uint64_t publish_projects_changed() { return notify("projects"); }

std::uint64_t head() { return process_bus().head(); }
Since events_since(std::uint64_t cursor, std::size_t limit) { return process_bus().events_since(cursor, limit); }
Resume resume_check(const std::optional<std::string_view>& epoch, std::uint64_t cursor, bool wants_resume) {
  return process_bus().resume_check(epoch, cursor, wants_resume);
}
std::uint64_t revision(const std::optional<std::string>& project, const std::vector<std::string>& entities) {
  return process_bus().revision(project, entities);
}
std::uint64_t revision_global(const std::vector<std::string>& entities) {
  return process_bus().revision_global(entities);
}

namespace {
std::vector<ChangeContext>& context_stack() {
  thread_local std::vector<ChangeContext> stack;
  return stack;
}
}  // namespace

void push_change_context(ChangeContext context) { context_stack().push_back(std::move(context)); }

void pop_change_context() {
  auto& s = context_stack();
  if (!s.empty()) s.pop_back();
}

std::optional<ChangeContext> find_change_context(std::string_view entity, std::string_view project,
                                                 const std::optional<std::string>& id) {
  const auto& s = context_stack();
  // Newest first, so an inner write hides an outer one. A given id must equal the context's, and a
  // context without an id does not match it; the match is copied and stays on the stack.
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    if (it->entity != entity || it->project != project) continue;
    if (id && it->id != id) continue;
    return *it;
  }
  return std::nullopt;
}

std::vector<ChangeNotice> coalesce(const std::vector<ChangeNotice>& events) {
  using Key = std::tuple<std::optional<std::string>, std::string, std::optional<std::string>,
                         std::optional<std::string>, std::string>;
  std::vector<std::optional<ChangeNotice>> out;
  std::map<Key, std::size_t> at;  // key -> its event's position in out
  out.reserve(events.size());
  for (const auto& e : events) {
    // Events with data pass through whole and do not stop the events around them from folding.
    if (e.data) {
      out.emplace_back(e);
      continue;
    }
    Key key{e.project, e.entity, e.id, e.rid, e.source};
    ChangeNotice n = e;
    if (auto it = at.find(key); it != at.end()) {
      std::vector<std::string> merged = std::move(out[it->second]->fields);
      for (const auto& f : e.fields)
        if (std::find(merged.begin(), merged.end(), f) == merged.end()) merged.push_back(f);
      n.fields = std::move(merged);
      // The slot is emptied, not erased, so the positions in at stay right. Events 1 (fields x), 2
      // (another key) and 3 (key of 1, fields y, x) end as 2, then 3 with x, y.
      out[it->second].reset();
    }
    at[key] = out.size();
    out.emplace_back(std::move(n));
  }
  std::vector<ChangeNotice> result;
  result.reserve(out.size());
  for (auto& e : out)
    if (e) result.push_back(std::move(*e));
  return result;
}

// Absent values and an empty field list are left out of the object, not written as null.
json::Value event_json(const ChangeNotice& e) {
  json::Object o;
  o.push_back("seq", e.seq);
  o.push_back("ts", e.ts);
  if (e.project) o.push_back("project", *e.project);
  o.push_back("entity", e.entity);
  if (e.id) o.push_back("id", *e.id);
  if (e.rid) o.push_back("rid", *e.rid);
  if (!e.fields.empty()) {
    json::Array a;
    for (const auto& f : e.fields) a.emplace_back(f);
    o.push_back("fields", std::move(a));
  }
  if (e.rev) o.push_back("rev", *e.rev);
  o.push_back("source", e.source);
  if (e.hlc) o.push_back("hlc", *e.hlc);
  if (e.device) o.push_back("device", *e.device);
  if (e.data) o.push_back("data", *e.data);
  return o;
}

json::Value changes_message(std::string_view epoch, std::uint64_t from, std::uint64_t to,
                            const std::vector<ChangeNotice>& events) {
  json::Array a;
  a.reserve(events.size());
  for (const auto& e : events) a.push_back(event_json(e));
  json::Object o;
  o.push_back("t", "changes");
  o.push_back("epoch", epoch);
  o.push_back("from", from);
  o.push_back("to", to);
  o.push_back("events", std::move(a));
  return o;
}

}  // namespace rez::bus
