#include "terminals/terminals/answers.hpp"

#include "base/json/record.hpp"

namespace rez::terminals {

const json::Record<SpawnAnswer>& SpawnAnswer::json_record() {
  using A = SpawnAnswer;
  static const auto r = json::record<A>("SpawnAnswer", json::field("ok", &A::ok), json::field("terminal", &A::terminal),
                                        json::field("keepOpen", &A::keep_open), json::field("split", &A::split),
                                        json::field("wait", &A::wait).skip_if_empty());
  return r;
}

const json::Record<TerminalDetail>& TerminalDetail::json_record() {
  using D = TerminalDetail;
  static const auto r = json::record<D>(
      "TerminalDetail", json::field("terminal", &D::terminal), json::field("screen", &D::screen),
      json::field("watchers", &D::watchers), json::field("status", &D::status),
      json::field("lastOutputAt", &D::last_output_at));
  return r;
}

}  // namespace rez::terminals
