// rezdev orch seat-name ORCH NODE ATTEMPT | admit | fsm: a dispatched
// node's seat name; the governor's admission of a candidate (stdin
// {"governor","load","candidate"}); one pass of a job's watch (stdin
// {"job","observation","timings"}).
#include <cstdio>
#include <cstdlib>

#include "orchestration/orch_exec/fsm.hpp"
#include "orchestration/orch_exec/names.hpp"
#include "governance/orch_governor/governor.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace fsm = rez::orch_exec::fsm;
namespace gov = rez::orch_governor;

// Only the candidate has no default, so {"candidate":{...}} is enough to ask about an empty load
// under the default governor.
struct OrchAdmitIn {
  gov::Governor governor;
  gov::Load load;
  gov::Candidate candidate;
  static const json::Record<OrchAdmitIn>& json_record() {
    static const auto r = json::record<OrchAdmitIn>(
        "OrchAdmitIn", json::field("governor", &OrchAdmitIn::governor).defaulted(),
        json::field("load", &OrchAdmitIn::load).defaulted(), json::field("candidate", &OrchAdmitIn::candidate));
    return r;
  }
};

// What one pass sees of a seat, with hold and screen as plain words that run_orch maps to enums.
// started stays optional so that a missing value can be told from false.
struct OrchObservation {
  std::optional<std::string> loop_key;
  std::string loop_detail, hold = "none", screen = "unknown";
  std::int64_t now = 0, output_at = 0, report_at = 0;
  bool idle = false, reported = false;
  std::optional<bool> started;
  static const json::Record<OrchObservation>& json_record() {
    using O = OrchObservation;
    static const auto r = json::record<O>(
        "Observation", json::field("loopKey", &O::loop_key), json::field("loopDetail", &O::loop_detail).defaulted(),
        json::field("hold", &O::hold).defaults_to("none"), json::field("screen", &O::screen).defaults_to("unknown"),
        json::field("now", &O::now).defaulted(), json::field("outputAt", &O::output_at).defaulted(),
        json::field("reportAt", &O::report_at).defaulted(), json::field("idle", &O::idle).defaulted(),
        json::field("reported", &O::reported).defaulted(), json::field("started", &O::started));
    return r;
  }
};

// The timings are read as a whole governor record, though run_orch takes just five of its fields.
struct OrchFsmIn {
  rez::orch_jobs::Job job;
  OrchObservation observation;
  gov::Governor timings;
  static const json::Record<OrchFsmIn>& json_record() {
    static const auto r = json::record<OrchFsmIn>(
        "OrchFsmIn", json::field("job", &OrchFsmIn::job), json::field("observation", &OrchFsmIn::observation),
        json::field("timings", &OrchFsmIn::timings).defaulted());
    return r;
  }
};

// Returns 0 so that a command can print its result and give its exit status in one statement.
int orch_print(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  return 0;
}

// Picks the command by its first word and the exact number of arguments; anything else ends in the
// usage error.
int run_orch(const rezdev::Args& a) {
  constexpr const char* kUsage = "usage: rezdev orch seat-name ORCH NODE ATTEMPT | admit | fsm";
  if (a.size() == 4 && a[0] == "seat-name") {
    char* end = nullptr;
    const unsigned long n = std::strtoul(a[3].c_str(), &end, 10);
    // strtoul stops at the first character it can't use, so "3x" leaves end at the x and is
    // refused. The empty text needs its own test, because there end already sits on the
    // terminator.
    if (a[3].empty() || *end) return rezdev::fail("ATTEMPT is a whole number");
    const std::string seat = rez::orch_exec::seat_name(a[1], a[2], static_cast<std::uint32_t>(n));
    return orch_print(json::Value(json::Object{{"seat", seat}, {"agent", rez::orch_exec::worker_agent_name(seat)}}));
  }
  if (a.size() == 1 && a[0] == "admit") {
    auto in = json::read<OrchAdmitIn>(rezdev::read_stdin());
    if (!in) return rezdev::fail(in.error().text());
    auto why = gov::refusal(in->governor, in->load, in->candidate);
    // A candidate that is admitted prints {"refusal":null}; otherwise the value is the reason.
    return orch_print(json::Value(json::Object{{"refusal", why ? json::Value(*why) : json::Value(nullptr)}}));
  }
  if (a.size() == 1 && a[0] == "fsm") {
    auto in = json::read<OrchFsmIn>(rezdev::read_stdin());
    if (!in) return rezdev::fail(in.error().text());
    const auto& o = in->observation;
    fsm::Input i;
    i.loop_key = o.loop_key;
    i.loop_detail = o.loop_detail;
    i.now = o.now;
    i.output_at = o.output_at;
    i.report_at = o.report_at;
    i.idle = o.idle;
    i.reported = o.reported;
    // When the observation doesn't say, the job's own prompt_sent decides.
    i.started = o.started.value_or(in->job.prompt_sent);
    // A word that matches no case is not an error: hold falls back to None and screen to Unknown.
    i.hold = o.hold == "ask" ? fsm::Hold::Ask : o.hold == "other" ? fsm::Hold::Other : fsm::Hold::None;
    i.screen = o.screen == "prompt"    ? fsm::Screen::Prompt
               : o.screen == "working" ? fsm::Screen::Working
               : o.screen == "dialog"  ? fsm::Screen::Dialog
               : o.screen == "ended"   ? fsm::Screen::Ended
                                       : fsm::Screen::Unknown;
    const auto& t = in->timings;
    // Limits is filled by position, so these values must keep the order of its fields. The pass
    // stores nothing: to run a further one, the caller puts the printed live state back into the
    // job.
    auto step = fsm::step(in->job.live, i,
                          fsm::Limits{t.heartbeat_ms, t.ask_after_ms, t.stall_after_ms, t.silent_ms, t.max_nudges});
    json::Array actions;
    for (const auto& act : step.actions) {
      json::Object x;
      x.push_back("kind", std::string(fsm::kind_name(act.kind)));
      // The keys depend on the kind: Complete prints outcome and summary, Mail prints reason and
      // sign, and the rest print reason and message. Empty texts are left out.
      if (!act.reason.empty()) x.push_back(act.kind == fsm::Action::Kind::Complete ? "outcome" : "reason", act.reason);
      if (!act.message.empty())
        x.push_back(act.kind == fsm::Action::Kind::Complete ? "summary"
                    : act.kind == fsm::Action::Kind::Mail   ? "sign"
                                                            : "message",
                    act.message);
      actions.push_back(json::Value(std::move(x)));
    }
    return orch_print(json::Value(json::Object{{"live", json::to_value(step.state)}, {"actions", json::Value(std::move(actions))}}));
  }
  return rezdev::fail(kUsage);
}

}  // namespace

// Constructed before main runs, which ties the word "orch" to run_orch without a call from this
// code.
static rezdev::Family orch_family_orch_exec("orch", "seat-name ORCH NODE ATTEMPT | admit | fsm", &run_orch);
