/*
 * Hands named events to the listeners of the moment and keeps none of them. Publishing copies the
 * listener list under the channel's lock, stamps the event and then calls the copies with the lock
 * released. Application events take two paths: first a notice on the change bus, where a reader
 * can catch up later, then the event itself on this channel.
 */
#include "service/bus/events.hpp"

#include "service/bus/bus.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock/clock.hpp"
#include "base/fault/fault.hpp"
#include "service/actor_slots/actor_slots.hpp"

namespace rez::bus {

namespace {

// mu guards the map and next_id. seq is atomic because events are numbered after the lock is
// released.
struct Channel {
  std::mutex mu;
  // Shared, so that a copied list keeps a listener alive when it is removed during a publish; it
  // may then be called once more after unlisten_events has returned. Ids rise and are not reused,
  // so listeners are called in the order they were added.
  std::map<std::uint64_t, std::shared_ptr<EventListener>> listeners;
  std::uint64_t next_id = 1;
  std::atomic<std::uint64_t> seq{0};
};

Channel& channel() {
  static auto* c = new Channel;  // lives as long as the process
  return *c;
}

}  // namespace

void publish_event(std::string name, json::Value payload) {
  auto& c = channel();
  std::vector<std::shared_ptr<EventListener>> now;
  {
    std::lock_guard lk(c.mu);
    // Leaves before stamping, so an event without listeners uses up no number.
    if (c.listeners.empty()) return;
    for (const auto& [id, l] : c.listeners) now.push_back(l);
  }
  Event e{std::move(name), std::move(payload), c.seq.fetch_add(1) + 1, 0, actor::current_name()};
  const auto ms = clock::now_unix_ms();
  // A clock before 1970 gives 0 instead of wrapping to a huge unsigned time.
  e.ts = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  for (const auto& l : now) {
    try {
      (*l)(e);
    } catch (...) {
      fault::caught("event listener");
    }
  }
}

std::uint64_t listen_events(EventListener listener) {
  auto& c = channel();
  std::lock_guard lk(c.mu);
  const auto id = c.next_id++;
  c.listeners.emplace(id, std::make_shared<EventListener>(std::move(listener)));
  return id;
}

void unlisten_events(std::uint64_t id) {
  auto& c = channel();
  std::lock_guard lk(c.mu);
  c.listeners.erase(id);
}

void mirror_app_event(const AppEvent& event) {
  switch (event.kind) {
    case AppEvent::Kind::TabsChanged: (void)notify_project(event.project, "tabs"); break;
    case AppEvent::Kind::SessionsChanged: (void)notify("sessions"); break;
    case AppEvent::Kind::ProjectsChanged: (void)notify("projects"); break;
    case AppEvent::Kind::QuestionsChanged: (void)notify_project(event.project, "questions"); break;
    case AppEvent::Kind::Named: break;
  }
}

void publish_app_event(const AppEvent& event) {
  // Comes first, so that a listener that reads the change bus on hearing the event finds the
  // notice there.
  mirror_app_event(event);
  auto with_project = [&] { return json::Value(json::Object{{"project", json::Value(event.project)}}); };
  switch (event.kind) {
    case AppEvent::Kind::TabsChanged:
      publish_event("tabs", json::Value(json::Object{{"project", json::Value(event.project)},
                                                     {"workspaceKey", json::Value(event.workspace)}}));
      break;
    case AppEvent::Kind::SessionsChanged: publish_event("sessions", json::Value(nullptr)); break;
    case AppEvent::Kind::ProjectsChanged: publish_event("projects", json::Value(nullptr)); break;
    case AppEvent::Kind::QuestionsChanged: publish_event("questions", with_project()); break;
    case AppEvent::Kind::Named: publish_event(event.name, event.payload); break;
  }
}

}  // namespace rez::bus
