/*
 * Runs a program under a time limit and reduces what it printed to the few facts a service manager
 * needs. run turns a launch into a RunOutcome, which reason_line reads to explain a failure and
 * unit_state reads as an answer to the question built by unit_state_args. The request side is
 * separate: read_overwrite_body decides whether there is a body to parse at all and leaves the
 * rest to the ServiceActionBody record.
 */
#include "service/user_service/user_service.hpp"

#include <utility>

#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::user_service {

namespace {

// Part seconds round up, so a short limit is not named as zero: 300 ms gives (300 + 999) / 1000 =
// 1, "1 second", and 1500 ms gives "2 seconds".
std::string limit_words_user_service(std::chrono::milliseconds limit) {
  if (limit == std::chrono::seconds(60)) return "a minute";
  const auto ms = limit.count();
  const auto secs = ms <= 0 ? 0 : (ms + 999) / 1000;
  return std::to_string(secs) + (secs == 1 ? " second" : " seconds");
}

// The last line of `s` that is not blank, trimmed; empty when there is none.
std::string last_line_user_service(std::string_view s) {
  // Trimming first drops trailing blank lines, so the text after the last line feed cannot be
  // blank; the second trim removes that line's own indent.
  s = text::trim(s);
  if (s.empty()) return {};
  const auto nl = s.find_last_of('\n');
  return std::string(text::trim(nl == std::string_view::npos ? s : s.substr(nl + 1)));
}

}  // namespace

Result<RunOutcome> run(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit) {
  launch::Command cmd(program, args);
  launch::RunLimits limits;
  limits.timeout = limit;
  auto r = launch::run(std::move(cmd), limits);
  if (!r) return fail(r.error());
  if (r->timed_out) return fail(program + " did not answer in " + limit_words_user_service(limit));
  RunOutcome o;
  // A non-zero exit is still a successful Result, so callers must look at code. A program ended by
  // SIGTERM (15) gives 143.
  o.code = r->status.exited ? r->status.code : 128 + r->status.signal;
  o.out = std::move(r->out);
  o.err = std::move(r->err);
  return o;
}

std::optional<std::string> reason_line(const RunOutcome& r) {
  if (auto e = last_line_user_service(r.err); !e.empty()) return e;
  if (auto o = last_line_user_service(r.out); !o.empty()) return o;
  return std::nullopt;
}

std::vector<std::string> show_values(std::string_view out) {
  std::vector<std::string> values;
  while (!out.empty()) {
    // A final line feed ends a value and starts no new one: "a\n\nb\n" gives "a", "" and "b".
    // Without a line feed, substr(0, npos) takes the whole rest.
    const auto nl = out.find('\n');
    values.emplace_back(text::trim(out.substr(0, nl)));
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
  }
  return values;
}

// unit_state reads the answer by position, the first value as UnitFileState and the second as
// ActiveState, so the order of names here and the indexes there must change together.
std::vector<std::string> unit_state_args(const std::string& unit) {
  return {"--user", "show", "-p", "UnitFileState,ActiveState", "--value", unit};
}

UnitState unit_state(const Result<RunOutcome>& answer) {
  UnitState s;
  if (!answer || answer->code != 0) return s;
  const auto values = show_values(answer->out);
  s.enabled = !values.empty() && values[0] == "enabled";
  if (values.size() > 1 && !values[1].empty()) s.active = values[1];
  return s;
}

const json::Record<ServiceActionBody>& ServiceActionBody::json_record() {
  static const auto r = json::record<ServiceActionBody>(
                            "ServiceActionBody", json::field("overwrite", &ServiceActionBody::overwrite).defaulted())
                            .deny_unknown();
  return r;
}

Result<bool> read_overwrite_body(std::string_view body) {
  // The set is spelled out, so a vertical tab counts as content and goes to the JSON reader, which
  // refuses it.
  if (body.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return false;
  auto b = json::read<ServiceActionBody>(body);
  if (!b) return fail("the body is {\"overwrite\": true} or nothing: " + b.error().message);
  return b->overwrite;
}

}  // namespace rez::user_service

REZ_JSON_RECORD(rez::user_service::ServiceActionBody);
