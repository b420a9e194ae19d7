/*
 * Pins down what the automation_spec functions accept, refuse and say, down to the wording of
 * their messages. The first two tests feed single members and texts to the small checkers, the
 * third sends whole JSON documents through validate, and the last two cover the describe functions
 * and resolve_params. Problem lists are flattened into one string before they are compared, so a
 * single expected text fixes the paths, the messages, their order and the absence of further
 * problems. Reordering checks or rewording a pinned message therefore fails here.
 */
#include <gtest/gtest.h>

#include "automations/automation_spec.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"

namespace rez::automation_spec {
namespace {

// Bad JSON in a test is reported together with its text, and the caller still gets a default Value
// to go on with, so one typing mistake does not stop the remaining cases.
json::Value js(std::string_view text) {
  auto v = json::parse(text);
  // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not compile in
  // a function that returns json::Value.
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// An empty list gives "", so an expected "" means that nothing was found. The separator is put
// before an entry once out holds text, which keeps it off the front.
std::string joined(const Problems& ps) {
  std::string out;
  for (const auto& p : ps) out += (out.empty() ? "" : " | ") + problem_text(p);
  return out;
}

// A new document: the common members, then the given ones.
std::string fresh(std::string_view more) {
  // The argument needs at least one member and no leading comma, because the comma is already
  // written here, as is the closing brace. Version and id are left out, so the result suits
  // validate with is_new set to true.
  return R"({"name":"n","scope":{"project":"p1"},)" + std::string(more) + "}";
}

// The three groups of calls below use separate lists (p, ph and ah), so each expected string
// covers the calls of its own group and a change in one does not disturb the others.
TEST(AutomationFieldChecks, MemberChecksAndTextRules) {
  // Values shown in a message: compact JSON, cut at 40 characters.
  EXPECT_EQ(describe_value(js(R"({"a": [1, true]})")), R"({"a":[1,true]})");
  // Fifty x make 52 characters of JSON with the quotes. The cut keeps 40 of them, the opening
  // quote and 39 x, and then adds the ellipsis, so the closing quote is lost.
  EXPECT_EQ(describe_value(json::Value(std::string(50, 'x'))), "\"" + std::string(39, 'x') + "\u2026");
  Problems p;
  // obj below is a reference into this value, so o has to stay alive through all the checks. The
  // strings are raw, so \r, \t and \n reach the JSON parser as escapes and become real control
  // characters there.
  const json::Value o = js(R"({"blank":"   ","long":")" + std::string(81, 'y') + R"(","cr":"a\rb","tab":"a\tb\nc",)"
                           R"("one":1.0,"neg":-1,"n":5,"flag":"yes","bad":"-abc","ok":"a-b"})");
  const json::Object& obj = o.as_object();
  // Three blanks against a limit of 2 could fail twice. The expected text has the "must not be
  // empty" problem alone, so a blank text is not also judged by its length.
  EXPECT_FALSE(check_text(p, "x", obj, "blank", 2, true, "a hint"));
  EXPECT_FALSE(check_text(p, "x", obj, "long", 80, true, "a hint"));
  EXPECT_FALSE(check_text(p, "x", obj, "cr", 80, true, "a hint"));
  // Tab and newline are let through, unlike the carriage return one line up, and the text comes
  // back unchanged.
  EXPECT_EQ(check_text(p, "x", obj, "tab", 80, true, "a hint"), "a\tb\nc");
  EXPECT_FALSE(check_text(p, "x", obj, "missing", 80, true, "a hint"));
  // 1.0 equals a whole number but is written as a fraction, and that is enough to refuse it. The
  // message repeats it as 1.0, not as 1.
  EXPECT_FALSE(check_whole_number(p, "x", obj, "one", 0, 9));
  EXPECT_FALSE(check_whole_number(p, "x", obj, "neg", 0, 9));
  // A missing number returns nothing and leaves no problem in the list, so a caller that requires
  // one has to report its absence itself. A missing text with the required flag set, as above,
  // does leave a problem.
  EXPECT_FALSE(check_whole_number(p, "x", obj, "missing", 0, 9));
  EXPECT_TRUE(check_whole_number(p, "x", obj, "n", 0, 9));
  EXPECT_FALSE(check_flag(p, "x", obj, "flag"));
  EXPECT_FALSE(check_id(p, "x", obj, "bad"));
  EXPECT_EQ(check_id(p, "x", obj, "ok"), "a-b");
  // With an empty parent the path is plain "n", without a leading dot. That is how members at the
  // top level of a document are named.
  EXPECT_FALSE(check_choice(p, "", obj, "n", {"text", "number"}, true));
  // Nine entries for thirteen calls: the good tab text, the missing number, the good n and the
  // good id leave nothing behind. The entries follow the order of the calls.
  EXPECT_EQ(joined(p),
            "x.blank: must not be empty: a hint | x.long: at most 80 characters, got 81 | "
            "x.cr: must not hold control characters | x.missing: required: a hint | "
            "x.one: must be a whole number from 0 to 9, got 1.0 | x.neg: must be a whole number from 0 to 9, got -1 | "
            "x.flag: must be true or false, got \"yes\" | "
            "x.bad: an id of letters, digits and . _ : / - (at most 80), got \"-abc\" | "
            "n: must be one of text, number, got 5");

  // The part after auto_ has 6 to 12 lowercase letters or digits. The refused ids have capitals, 5
  // characters and 13 characters, so both ends of the range are held from outside.
  EXPECT_TRUE(is_automation_id("auto_7k2m9x"));
  for (std::string_view bad : {"auto_7K2M9X", "auto_12345", "auto_1234567890123"}) EXPECT_FALSE(is_automation_id(bad)) << bad;
  // 2028 is a leap year, so 29 February exists; the same day in 2026 is refused below. The date is
  // checked against the calendar, not just for its shape.
  EXPECT_TRUE(is_local_datetime("2028-02-29 23:59"));
  EXPECT_TRUE(is_local_datetime("2026-11-01T09:00"));
  EXPECT_TRUE(is_local_datetime("2026-11-01 09:00:30"));
  // One reason to refuse per text: a day missing from that year, an hour of one digit, a zone
  // suffix on a time meant to be local, and a 31st in a month of 30 days.
  for (std::string_view bad : {"2026-02-29 09:00", "2026-11-01 9:00", "2026-11-01T09:00Z", "2026-04-31 10:00"})
    EXPECT_FALSE(is_local_datetime(bad)) << bad;
  // The result is minutes since midnight: 22 * 60 = 1320. The hour needs two digits, and 24:00 is
  // already outside the day.
  EXPECT_EQ(parse_clock_time("22:00"), 1320);
  EXPECT_FALSE(parse_clock_time("9:00"));
  EXPECT_FALSE(parse_clock_time("24:00"));
  EXPECT_TRUE(is_relative_path("src/**"));
  // The refused forms are an absolute path, a step up through .., a drive letter, a backslash and
  // the empty text. Glob stars, as in the line above, are no obstacle.
  for (std::string_view bad : {"/etc", "a/../b", "C:/x", "a\\b", ""}) EXPECT_FALSE(is_relative_path(bad)) << bad;
  // Blanks inside the braces are trimmed, repeats are kept, empty braces give an empty name, and
  // an opening without its closing braces is passed over. Keeping the empty name lets a caller
  // report it.
  EXPECT_EQ(placeholder_names("Hello {{ name }}, {{name}} and {{ }} {{ b"), (std::vector<std::string>{"name", "name", ""}));
  // The name comes back when the placeholder is the entire text; one character of other text
  // beside it gives nothing.
  EXPECT_EQ(whole_placeholder("{{ task_id }}"), "task_id");
  EXPECT_FALSE(whole_placeholder("x {{a}}"));

  Problems ph;
  // Of the five openings, {{env}} is declared and {{name is not closed, so neither is reported.
  // {{region}} stands there twice and is reported twice, since repeats are not merged.
  check_placeholders(ph, "action.prompt", "{{}} {{region}} {{region}} {{env}} {{name", Declared{"env", "target"});
  check_placeholders(ph, "action.goal", "{{x}}", Declared{});
  EXPECT_EQ(joined(ph),
            "action.prompt: \"{{}}\" is not a parameter name (lowercase letters, digits and _) | "
            "action.prompt: \"{{region}}\" names a parameter this automation does not declare (it declares env, target) | "
            "action.prompt: \"{{region}}\" names a parameter this automation does not declare (it declares env, target) | "
            "action.goal: \"{{x}}\" names a parameter this automation does not declare (it declares none)");

  Problems ah;
  // "mon" and 1 name the same day and both pass, so repeated days are no problem here. The 8 is
  // reported by its position in the list, counted from 0, hence days.3.
  check_active_hours(ah, "guard.activeHours", js(R"({"from":"9:00","days":["mon",1,"sun",8]})"));
  check_active_hours(ah, "trigger.activeHours", js(R"({"from":"09:00","to":"18:00","days":"mon","x":1})"));
  // Fifteen entries, one above the limit. The expected text has the count alone, so "nope" is not
  // judged once the list is too long.
  check_active_hours(ah, "g", js(R"({"from":"09:00","to":"18:00","days":[1,2,3,4,5,6,7,1,2,3,4,5,6,7,"nope"]})"));
  EXPECT_EQ(joined(ah),
            "guard.activeHours.from: a time such as 09:00 (two digits each), got \"9:00\" | "
            "guard.activeHours.to: required: a time such as 09:00 | "
            "guard.activeHours.days.3: a day such as mon or 1 (Monday is 1, Sunday 7), got 8 | "
            "trigger.activeHours.x: not a field of active hours (it has: from, to, days) | "
            "trigger.activeHours.days: must be a list of days such as [\"mon\", \"tue\"] or [1, 2] | "
            "g.days: at most 14 days");
}

TEST(AutomationFieldChecks, CronIntervalsAndWeekdays) {
  // The second text is the expected message, and an empty one means the cron is accepted. Weekday
  // 7 passes beside 0, and names such as MON-FRI pass in capitals.
  const std::pair<std::string_view, std::string_view> crons[] = {
      {"*/15 9-17 * * 1-5", ""},
      {"0 9 * *", "a cron has five fields (minute hour day-of-month month day-of-week), got 4"},
      {"", "a cron has five fields (minute hour day-of-month month day-of-week), got 0"},
      {"60 * * * *", "the minute field has 60, which is outside 0 to 59"},
      {"0 0 0 * *", "the day of month field has 0, which is outside 1 to 31"},
      {"0 0 * * 7", ""},
      {"99999999999 * * * *", ""},
      {"*/0 * * * *", "the minute field has the step \"0\"; a step is a whole number above 0"},
      {"*/ * * * *", "the minute field has the step \"\"; a step is a whole number above 0"},
      {"1-5/2/9 * * * *", ""},
      {"0 9 * * MON-FRI", ""},
      {"0 9 * * mon#2", "the day of week field \"mon#2\" has characters a cron does not use"},
  };
  for (const auto& [cron, want] : crons) EXPECT_EQ(check_cron(cron).value_or(""), want) << cron;
  // The second text is the length in seconds for a good interval and the message for a bad one.
  // 90m is 90 * 60 = 5400, and 366d is 366 * 86400 = 31622400, the longest allowed. Blanks around
  // the text are ignored, a blank before the unit is not.
  const std::pair<std::string_view, std::string_view> intervals[] = {
      {"30s", "30"}, {" 90m ", "5400"}, {"6h", "21600"}, {"366d", "31622400"}, {"10s", "10"},
      {"367d", "at most a year"}, {"99999999999999999d", "at most a year"},
      {"9s", "at least 10 seconds; 9s is shorter"},
      {"30", "an interval such as 6h, 90m or 30s (units s, m, h, d), got \"30\""},
      {"30 s", "an interval such as 6h, 90m or 30s (units s, m, h, d), got \"30 s\""},
      {"30S", "an interval such as 6h, 90m or 30s (units s, m, h, d), got \"30S\""},
      {"h", "an interval such as 6h, 90m or 30s, got \"h\""},
      {"", "an interval such as 6h, 90m or 30s, got \"\""},
  };
  for (const auto& [text, want] : intervals) {
    auto got = parse_interval(text);
    // Success and failure are brought to one string, so a number where a message was expected, or
    // the reverse, shows up as a plain mismatch.
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message, want) << text;
  }
  EXPECT_EQ(weekday_number(js("3")), 3);
  // Names are trimmed and compared without regard to case. Digits in quotes, full day names,
  // fractions and null are refused below, and so are 0 and 8, the neighbours of the range 1 to 7.
  EXPECT_EQ(weekday_number(js(R"(" WED ")")), 3);
  for (std::string_view bad : {"0", "8", "3.5", "3.0", R"("3")", R"("monday")", "null"})
    EXPECT_FALSE(weekday_number(js(bad))) << bad;
}

TEST(AutomationDocumentChecks, EveryProblemInItsOrder) {
  // is_new goes straight to validate: with it false, version, id, createdBy and both times become
  // required, as the first two cases show with the same empty document. An empty want means the
  // document has no problems.
  struct Case {
    std::string doc;
    bool is_new;
    std::string want;
  } cases[] = {
      {"{}", true,
       "name: required: what a person calls it, at most 80 characters | "
       "scope: required: {\"project\": \"<project id>\"} or {\"project\": null} for a machine-wide automation | "
       "trigger: required: {\"kind\": \"manual\"} or another trigger (kinds: manual, schedule, git, event, log, webhook) | "
       "action: required: {\"kind\": ...} (kinds: workflow, loop, n8n, script, agent)"},
      {"{}", false,
       "version: required: 1 | id: required: auto_ and 6 to 12 lowercase letters or digits | "
       "name: required: what a person calls it, at most 80 characters | "
       "scope: required: {\"project\": \"<project id>\"} or {\"project\": null} for a machine-wide automation | "
       "trigger: required: {\"kind\": \"manual\"} or another trigger (kinds: manual, schedule, git, event, log, webhook) | "
       "action: required: {\"kind\": ...} (kinds: workflow, loop, n8n, script, agent) | "
       "createdBy: required: \"owner\" or \"agent:<name>\" | "
       "createdAt: required: a UTC time such as 2026-10-27T09:00:00Z | "
       "updatedAt: required: a UTC time such as 2026-10-27T09:00:00Z"},
      {"[]", true, "must be an object (an automation document)"},
      {R"({"version":"1","id":"auto_x1y2z3","name":"n","scope":{"project":5},"guard":null,"extra":1,)"
       R"("trigger":{"kind":"manual"},"action":{"kind":"script","script":"s"}})",
       true,
       "extra: not a field of an automation (it has: version, id, name, scope, enabled, trigger, params, action, guard, "
       "runner, createdBy, proposedBy, proposal, createdAt, updatedAt) | "
       "version: this build reads version 1, got \"1\" | id: a new automation has no id; the store gives it one | "
       "scope.project: a project id, or null for a machine-wide automation, got 5"},
      {fresh(R"("params":[{"name":"Region","type":"text"},{"name":"env","type":"choice","options":["a","a",""]},)"
             R"({"name":"env","type":"text","options":["x"]},{"name":"b","type":"bool","default":3},{"name":"c","type":"choice"}],)"
             R"("trigger":{"kind":"manual"},"action":{"kind":"agent","prompt":"{{env}} {{region}}"})"),
       true,
       "params.0.name: a name of lowercase letters, digits and _ that starts with a letter (at most 40), got \"Region\" | "
       "params.1.options.1: \"a\" is listed twice | "
       "params.1.options.2: an option is a non-empty text of at most 80 characters, got \"\" | "
       "params.2.name: \"env\" is declared twice | params.2.options: only a choice has options | "
       "params.3.default: must be true or false, got 3 | params.4.options: a choice needs its options | "
       "action.prompt: \"{{region}}\" names a parameter this automation does not declare (it declares b, c, env)"},
      {fresh(R"("trigger":{"kind":"cron"},"action":{"kind":"script","script":"s"})"), true,
       "trigger.kind: must be one of manual, schedule, git, event, log, webhook, got \"cron\""},
      {fresh(R"("trigger":{"kind":"schedule","cron":"0 2 * * *","at":"2026-11-01 9:00"},"action":{"kind":"script","script":"s"})"),
       true,
       "trigger: a schedule takes one of cron, every or at, not cron and at | "
       "trigger.at: a date and time such as 2026-11-01 09:00 (in the time zone), got \"2026-11-01 9:00\" | "
       "trigger.timezone: a cron and an at need a time zone, such as America/Mexico_City or UTC"},
      {fresh(R"("trigger":{"kind":"schedule","every":"6h","timezone":"../UTC"},"action":{"kind":"script","script":"s"})"), true,
       "trigger.timezone: a zone name such as America/Mexico_City or UTC, got \"../UTC\""},
      {fresh(R"("trigger":{"kind":"schedule","every":"6h","timezone":"Etc/GMT+2"},"action":{"kind":"script","script":"s"})"), true,
       ""},
      {fresh(R"("trigger":{"kind":"git","events":["push","pull"],"branch":5,"paths":["src/**","/etc","a/../b","C:/x"]},)"
             R"("action":{"kind":"script","script":"s"})"),
       true,
       "trigger.events.1: one of push, merge, tag, got \"pull\" | trigger.branch: must be a glob text | "
       "trigger.paths.1: a relative path glob of at most 200 characters, without .. | "
       "trigger.paths.2: a relative path glob of at most 200 characters, without .. | "
       "trigger.paths.3: a relative path glob of at most 200 characters, without .."},
      {fresh(R"("trigger":{"kind":"log","source":{"type":"file"},"match":"(","threshold":{"count":0}},)"
             R"("action":{"kind":"script","script":"s"})"),
       true,
       "trigger.source.path: a file source needs a path inside the project | "
       "trigger.match: not a regular expression: missing ): ( | "
       "trigger.threshold.count: must be a whole number from 1 to 1000, got 0 | "
       "trigger.threshold.windowSec: required: the window in seconds (1 to 86400)"},
      {fresh(R"("trigger":{"kind":"log","source":{"type":"worker"}},"action":{"kind":"script","command":"npm test"})"), true,
       "trigger.source.id: a worker source needs the id of the worker | "
       "action.command: a script action names a run-script or check id (script or check), never a command line | "
       "action: a script action needs script (a run-script id) or check (a check id)"},
      {fresh(R"("trigger":{"kind":"manual"},"action":{"kind":"agent","schedule":"nightly-1","role":"r"})"), true,
       "action.role: not used when a schedule is woken: it runs as the daemon's agent, with its own settings | "
       "action.schedule: a schedule belongs to a rez-zuzaro agent: set via to zuzaro and name the agent"},
      {fresh(R"("trigger":{"kind":"manual"},"action":{"kind":"agent","via":"zuzaro","prompt":"Review {{pr}}"})"), true,
       "action.prompt: \"{{pr}}\" names a parameter this automation does not declare (it declares none) | "
       "action.agent: required when via is zuzaro: the rez-zuzaro agent that takes the work"},
      {fresh(R"("trigger":{"kind":"manual"},"action":{"kind":"loop","template":"task","task":"T 12","fromPayload":true})"), true,
       "action.task: a task id (letters, digits and . _ : / -) or {{name}} for a parameter, got \"T 12\" | "
       "action: a loop action takes task or fromPayload, not both"},
      {fresh(R"("trigger":{"kind":"manual"},"action":{"kind":"n8n","workflowId":"w","mode":"activate","body":{"a":["{{x}}"]}})"),
       true,
       "action.body: activate and deactivate take no body | "
       "action.body: \"{{x}}\" names a parameter this automation does not declare (it declares none)"},
      {fresh(R"("trigger":{"kind":"manual"},"action":{"kind":"workflow","goal":"g"})"), true,
       "action.template: required with goal: the workflow template"},
      {fresh(R"("trigger":{"kind":"manual"},"action":{"kind":"workflow","template":"t","goal":"g","workflowId":"w"})"), true,
       "action: a workflow action takes template and goal, or workflowId to run one again, not both"},
      {fresh(R"("trigger":{"kind":"manual"},"action":{"kind":"mail","to":"x"})"), true, ""},
      {fresh(R"("trigger":{"kind":"manual"},"action":{"kind":"script","script":"s"},"guard":{"precheck":{"script":"a b"},"maxPerDay":0})"),
       true,
       "guard.maxPerDay: must be a whole number from 1 to 10000, got 0 | "
       "guard.precheck.script: an id of letters, digits and . _ : / - (at most 80), got \"a b\""},
      {R"({"version":1,"id":"auto_abcdefgh","name":"n","scope":{"project":null},"trigger":{"kind":"webhook"},)"
       R"("action":{"kind":"script","check":"c"},"createdBy":"owner","proposedBy":"","proposal":{"question":"task_1","answer":"no"},)"
       R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})",
       false,
       "proposedBy: an agent name or null, got \"\" | proposal.answer: must be one of enable, edit, got \"no\" | "
       "proposal.answeredAt: required: a UTC time such as 2026-10-27T09:00:00Z"},
  };
  // Each case runs with "mail" registered as an extra action kind. The mail document with its
  // unknown member "to" has no problems, since the members of an extra kind are not judged by
  // validate.
  for (const auto& c : cases) EXPECT_EQ(joined(validate(js(c.doc), c.is_new, {"mail"})), c.want) << c.doc;
  // Without the kind registered, "mail" is one the format does not know.
  EXPECT_EQ(joined(validate(js(fresh(R"("trigger":{"kind":"manual"},"action":{"kind":"mail"})")), true)),
            "action.kind: must be one of workflow, loop, n8n, script, agent, got \"mail\"");
  // A registered kind that is one of the five is listed once, where the
  // five list it; one registered beside them follows.
  EXPECT_EQ(joined(validate(js(fresh(R"("trigger":{"kind":"manual"},"action":{"kind":"fax"})")), true,
                            {"script", "mail", "n8n"})),
            "action.kind: must be one of workflow, loop, n8n, script, agent, mail, got \"fax\"");
  // The size: nothing else is judged above 64 KB.
  const std::string big = R"({"name":")" + std::string(70000, 'x') + R"("})";
  // The document is 9 + 70000 + 2 = 70011 bytes, and 70011 / 1024 gives 68 in whole numbers. It
  // also lacks scope, trigger and action, yet the size is the single problem.
  EXPECT_EQ(joined(validate(js(big), true)), "an automation is at most 64 KB as JSON, this one is 68 KB");
  // An n8n body of exactly 16 KB passes; one byte more does not.
  const std::string pad(16384 - 8, 'b');
  // The frame {"a":""} takes 8 bytes, which is why pad is 16384 - 8 long: the body is then exactly
  // 16384 bytes. The last literal closes the text, the body and the action, and fresh closes the
  // document.
  EXPECT_EQ(joined(validate(js(fresh(R"("trigger":{"kind":"manual"},"action":{"kind":"n8n","workflowId":"w","body":{"a":")" + pad +
                                     R"("}})")),
                            true)),
            "");
  EXPECT_EQ(joined(validate(js(fresh(R"("trigger":{"kind":"manual"},"action":{"kind":"n8n","workflowId":"w","body":{"a":")" + pad +
                                     R"(b"}})")),
                            true)),
            "action.body: at most 16 KB");
}

TEST(AutomationWords, TriggersActionsAndSummaries) {
  // Patterns without a wording of their own come back as "on cron" and the text, even one with
  // four fields, so nothing is validated here. 0 and 7 both mean Sunday, and a list with both
  // names it twice.
  const std::pair<std::string_view, std::string_view> crons[] = {
      {"0 0 * * *", "every day at 00:00"},         {"0 */1 * * *", "every hour"},
      {"15 */3 * * *", "every 3 hours at :15"},    {"0 * * * *", "every hour at :00"},
      {"* */2 * * *", "on cron * */2 * * *"},      {"*/5 * * * *", "every 5 minutes"},
      {"* * * * *", "every minute"},               {"0 9 * * 1-5", "on weekdays at 09:00"},
      {"0 9 * * 5-1", "on cron 0 9 * * 5-1"},      {"0 9 * * 0,7", "every Sunday, Sunday at 09:00"},
      {"0 9 * * 6,0", "on weekends at 09:00"},     {"30 8 1 * *", "on day 1 of every month at 08:30"},
      {"30 8 1 * 1", "on cron 30 8 1 * 1"},        {"30 8 * 6 *", "on cron 30 8 * 6 *"},
      {"0 9 * *", "on cron 0 9 * *"},
  };
  for (const auto& [cron, want] : crons) EXPECT_EQ(describe_cron(cron), want) << cron;
  // 3600s is folded into an hour, while 90m is no whole number of hours and stays in minutes. A
  // cron wins over an interval beside it, a text that is no interval is repeated as it is, and a
  // log trigger without a level reads as error.
  const std::pair<std::string_view, std::string_view> triggers[] = {
      {R"({"kind":"schedule","every":"90m"})", "every 90 minutes"},
      {R"({"kind":"schedule","every":"3600s"})", "every hour"},
      {R"({"kind":"schedule","every":"7d"})", "every 7 days"},
      {R"({"kind":"schedule","every":"90s"})", "every 90 seconds"},
      {R"({"kind":"schedule","every":"fortnight"})", "every fortnight"},
      {R"({"kind":"schedule","every":"6h","cron":"0 0 * * *"})", "every day at 00:00"},
      {R"({"kind":"schedule","at":"2026-03-01T09:30"})", "once, 2026-03-01 09:30"},
      {R"({"kind":"git","events":["push","merge"],"branch":"main","remote":"origin"})", "on push or merge to main on origin"},
      {R"({"kind":"git","events":["push","merge"],"branch":"main","remote":"local"})", "on push or merge to main"},
      {R"({"kind":"git","events":["tag","push"]})", "on tag or push"},
      {R"({"kind":"git","events":["tag"],"branch":"v*"})", "on a new tag named v*"},
      {R"({"kind":"event","source":"artifacts"})", "on a push to Ruz Irazuzaru"},
      {R"({"kind":"event","source":"bus","entity":"tasks"})", "when tasks change (bus)"},
      {R"({"kind":"event","source":"deploy"})", "on a deploy event"},
      {R"({"kind":"log","source":{"type":"rez-log"}})", "on error in REZ's log"},
      {R"({"kind":"log","level":"warn","source":{"type":"service","id":"api"}})", "on warn in service api"},
      {R"({"kind":"webhook"})", "webhook"},
  };
  for (const auto& [t, want] : triggers)
    EXPECT_EQ(describe_trigger(js(R"({"trigger":)" + std::string(t) + "}")), want) << t;
  // describe_trigger takes the document and not just the trigger, because the number of declared
  // parameters is added after the words.
  EXPECT_EQ(describe_trigger(js(R"({"trigger":{"kind":"manual"},"params":[{"name":"a"}]})")), "manual \u00b7 1 parameter");
  // Sixty characters is the most a prompt shows: this text appears whole, and the same text with a
  // q added is cut back to 60 and gets an ellipsis.
  const std::string sixty(60, 'p');
  const std::pair<std::string, std::string> actions[] = {
      {R"({"kind":"agent","prompt":")" + sixty + "\"}", "ask an agent: " + sixty},
      {R"({"kind":"agent","role":"r","prompt":")" + sixty + "q\"}", "ask r: " + sixty + "\u2026"},
      {R"({"kind":"agent","agent":"z","schedule":"nightly"})", "wake z's schedule nightly"},
      {R"({"kind":"loop"})", "run the  loop"},
      {R"({"kind":"n8n","workflowId":"w","mode":"activate"})", "activate n8n workflow w"},
      {R"({"kind":"workflow","workflowId":"w"})", "run workflow w again"},
      {R"({"kind":"workflow","template":"t"})", "start a t workflow"},
      {R"({"kind":"mail"})", "mail"},
  };
  for (const auto& [a, want] : actions) EXPECT_EQ(describe_action(js(R"({"action":)" + a + "}")), want) << a;
  // The trigger's words get a capital, the action's follow after a comma. A null project adds no
  // "in ..." at the end, and the empty check does not hide the script.
  EXPECT_EQ(describe(js(R"({"scope":{"project":null},"trigger":{"kind":"manual"},"action":{"kind":"script","script":"s","check":""}})")),
            "Manual, run the script s.");
  EXPECT_EQ(describe(js(R"({"scope":{"project":"proj_7"},"trigger":{"kind":"schedule","cron":"0 9 * * *"},)"
                        R"("action":{"kind":"script","script":"nightly"}})")),
            "Every day at 09:00, run the script nightly in proj_7.");
}

TEST(AutomationParams, GivenValuesAgainstTheDeclaredOnes) {
  // The four parameters cover the four types and the ways a value can be absent: required, filled
  // from a default, or simply left out of the result (n and pick).
  const json::Value declared = js(R"([{"name":"branch","type":"text","required":true},{"name":"dry","type":"bool","default":false},)"
                                  R"({"name":"n","type":"number"},{"name":"pick","type":"choice","options":["a","b"]}])");
  auto given = [](std::string_view text) {
    json::OrderedMap<json::Value> out;
    for (const auto& [k, v] : js(text).as_object()) out.set(k, v);
    return out;
  };
  // A success becomes compact JSON and a failure the joined problems, so one comparison serves
  // both. The JSON also shows the order of the members.
  auto resolved = [&](std::string_view text) {
    auto r = resolve_params(declared, given(text));
    return r ? json::write(*r) : join_semicolon(r.error());
  };
  EXPECT_EQ(resolved(R"({"branch":"main","extra":1})"),
            "params.extra: this automation has no parameter \"extra\" (it takes branch, dry, n, pick)");
  EXPECT_EQ(resolved("{}"), "params.branch: required: give a text");
  // The result follows the declared order, not the given one. Values are converted on the way: 7
  // becomes the text "7", "TRUE" becomes true, and " 42 " becomes the number 42.
  EXPECT_EQ(resolved(R"({"pick":"a","branch":7,"dry":"TRUE","n":" 42 "})"), R"({"branch":"7","dry":true,"n":42,"pick":"a"})");
  // A null counts as not given, so dry falls back to its default. "4.5e1" stays a fraction, 45.0,
  // although its value is whole, while "-0" below becomes a plain 0.
  EXPECT_EQ(resolved(R"({"branch":true,"dry":null,"n":"4.5e1"})"), R"({"branch":"true","dry":false,"n":45.0})");
  EXPECT_EQ(resolved(R"({"branch":"x","n":"-0"})"), R"({"branch":"x","dry":false,"n":0})");
  // Blanks are forgiven around a number but not around a bool, and options are compared with their
  // case, so "A" is not "a". All three problems are kept.
  EXPECT_EQ(resolved(R"({"branch":"x","dry":" true","n":"12abc","pick":"A"})"),
            "params.dry: true or false; params.n: a number, got \"12abc\"; params.pick: one of a, b");
  EXPECT_EQ(resolved(R"({"branch":"x","dry":1,"n":"inf"})"), "params.dry: true or false; params.n: a number, got \"inf\"");
  EXPECT_EQ(resolved(R"({"branch":[],"n":[]})"), "params.branch: a text; params.n: a number");
  EXPECT_EQ(resolved(R"({"branch":")" + std::string(2001, 'x') + "\"}"), "params.branch: text of at most 2000 characters");
  // 2000 is the last length that passes; the line above has one character more.
  EXPECT_TRUE(resolve_params(declared, given(R"({"branch":")" + std::string(2000, 'x') + "\"}")));
  auto none = resolve_params(json::Value(json::Array{}), given(R"({"x":1})"));
  // ASSERT ends the test here on an unexpected success, because the next line reads error(), which
  // has meaning on a failed result alone.
  ASSERT_FALSE(none);
  EXPECT_EQ(join_semicolon(none.error()), "params.x: this automation has no parameter \"x\" (it takes none)");
  // A problem with an empty path is written as its message alone, without a colon in front.
  EXPECT_EQ(join_semicolon({{"params.a", "a number"}, {"", "x"}}), "params.a: a number; x");
}

}  // namespace
}  // namespace rez::automation_spec
