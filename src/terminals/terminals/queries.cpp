#include "terminals/terminals/queries.hpp"

#include "base/json/record.hpp"

namespace rez::terminals {

const json::Record<TerminalEventsQuery>& TerminalEventsQuery::json_record() {
  static const auto r = json::record<TerminalEventsQuery>(
      "TerminalEventsQuery", json::field("since", &TerminalEventsQuery::since),
      json::field("epoch", &TerminalEventsQuery::epoch), json::field("wait", &TerminalEventsQuery::wait),
      json::field("project", &TerminalEventsQuery::project), json::field("kind", &TerminalEventsQuery::kind),
      json::field("label", &TerminalEventsQuery::label), json::field("terminal", &TerminalEventsQuery::terminal),
      json::field("events", &TerminalEventsQuery::events), json::field("limit", &TerminalEventsQuery::limit));
  return r;
}

const json::Record<ScreenQuery>& ScreenQuery::json_record() {
  static const auto r = json::record<ScreenQuery>("ScreenQuery", json::field("scrollback", &ScreenQuery::scrollback),
                                                  json::field("format", &ScreenQuery::format),
                                                  json::field("unwrap", &ScreenQuery::unwrap));
  return r;
}

const json::Record<ScrollbackSearchQuery>& ScrollbackSearchQuery::json_record() {
  static const auto r = json::record<ScrollbackSearchQuery>(
      "ScrollbackSearchQuery", json::field("q", &ScrollbackSearchQuery::q),
      json::field("regex", &ScrollbackSearchQuery::regex),
      json::field("caseSensitive", &ScrollbackSearchQuery::case_sensitive),
      json::field("limit", &ScrollbackSearchQuery::limit), json::field("context", &ScrollbackSearchQuery::context),
      json::field("scrollback", &ScrollbackSearchQuery::scrollback),
      json::field("order", &ScrollbackSearchQuery::order));
  return r;
}

const json::Record<AgentsReadQuery>& AgentsReadQuery::json_record() {
  static const auto r =
      json::record<AgentsReadQuery>("AgentsReadQuery", json::field("recheck", &AgentsReadQuery::recheck));
  return r;
}

}  // namespace rez::terminals

REZ_QUERY_RECORD(rez::terminals::TerminalEventsQuery);
REZ_QUERY_RECORD(rez::terminals::ScreenQuery);
REZ_QUERY_RECORD(rez::terminals::ScrollbackSearchQuery);
REZ_QUERY_RECORD(rez::terminals::AgentsReadQuery);
