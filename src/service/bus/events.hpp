#pragma once
// The process-wide event channel: named events with a JSON payload (window
// events among them), stamped and handed to whoever listens at the time.
// Unlike the change bus nothing is kept: an event nobody listens to is gone.
#include <cstdint>
#include <functional>
#include <string>

#include "base/json/value.hpp"

namespace rez::bus {

struct Event {
  std::string name;
  json::Value payload;
  std::uint64_t seq = 0;  // 1 for the process's first event
  std::uint64_t ts = 0;   // Unix milliseconds
  std::string actor;      // who acted when it was published ("unknown" when nobody)
};

using EventListener = std::function<void(const Event&)>;

// Stamps the event (number, time, the acting actor) and calls every listener on this thread, outside the
// channel's lock. A listener that throws is reported and skipped.
void publish_event(std::string name, json::Value payload);

// The application events of the global event channel. Each is mirrored on
// the change bus before it is sent.
struct AppEvent {
  enum class Kind : std::uint8_t { TabsChanged, SessionsChanged, ProjectsChanged, Named, QuestionsChanged };
  Kind kind = Kind::Named;
  std::string project;  // TabsChanged, QuestionsChanged
  std::string name;     // Named
  json::Value payload;  // Named
  std::string workspace;  // TabsChanged: the window's key of the workspace
};
// The change-bus notice of an application event: "tabs" or "questions" of
// its project, global "sessions" or "projects"; a named event has none.
void mirror_app_event(const AppEvent& event);
// mirror_app_event, then the event on the channel under its name ("tabs"
// with {"project", "workspaceKey"}, "sessions", "projects", "questions"
// with {"project"}, or its own).
void publish_app_event(const AppEvent& event);

// Adds a listener; answers its number for unlisten_events.
std::uint64_t listen_events(EventListener listener);
void unlisten_events(std::uint64_t id);

}  // namespace rez::bus
