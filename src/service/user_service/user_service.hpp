#pragma once
// What the managers of the user's background services share: a program
// run with a time limit into its exit status and output (systemctl, above
// all), the reason line of a failed run, the values `systemctl --user show
// --value` answers, and the optional body of a service's action route,
// {"overwrite": true} or nothing.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"

namespace rez::user_service {

// A finished program: its exit status (128 + the signal that ended it) and
// what it wrote.
struct RunOutcome {
  int code = -1;
  std::string out, err;
};

// Runs the program, found on PATH, with these arguments, its input closed
// and its output captured, for at most `limit`: its outcome; the error of
// starting it; or, once the limit passed and it was ended, "{program} did
// not answer in a minute" (a limit of 60 s; other limits are named in
// seconds).
Result<RunOutcome> run(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

// The last line that is not blank of standard error, else of standard
// output, trimmed; none when both are blank.
std::optional<std::string> reason_line(const RunOutcome& r);

// The values of `systemctl show -p A,B --value`, one a line in the order
// asked, each trimmed; a blank line is an empty value.
std::vector<std::string> show_values(std::string_view out);

// The arguments that ask systemctl --user for the unit's UnitFileState and
// ActiveState.
std::vector<std::string> unit_state_args(const std::string& unit);
struct UnitState {
  bool enabled = false;
  std::string active = "unknown";
};
// From the answer to unit_state_args: enabled when the UnitFileState is
// "enabled"; the ActiveState, or "unknown" when it is blank. A run that
// failed or ended non-zero is the default: not enabled, "unknown".
UnitState unit_state(const Result<RunOutcome>& answer);

// The body of POST /api/<service>/service/:action. Every key but
// `overwrite` is refused.
struct ServiceActionBody {
  bool overwrite = false;
  static const json::Record<ServiceActionBody>& json_record();
};
// The overwrite flag of an action route's body: false for a body of ASCII
// white space only (space, tab, line feed, form feed, carriage return) or
// none, which is not parsed; else the body read as a ServiceActionBody, or
// "the body is {"overwrite": true} or nothing: " and the reader's message.
Result<bool> read_overwrite_body(std::string_view body);

}  // namespace rez::user_service
