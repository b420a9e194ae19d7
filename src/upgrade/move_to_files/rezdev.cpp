// rezdev move reasons: a move report in its JSON form on stdin, the line a
// finished move that does not switch gives on stdout as a JSON text.
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "upgrade/move_to_files/reasons.hpp"
#include "upgrade/from_pg/move.hpp"
#include "upgrade/from_pg/verify.hpp"

namespace {

namespace json = rez::json;
namespace pg = rez::from_pg;

// A missing key and a value of another type both read as an empty text; the report is taken
// leniently, without an error.
std::string text_at_move_to_files(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// Starts from 0, so an absent counter means no trouble of that kind.
std::uint64_t count_at(const json::Value& v, std::string_view key) {
  std::uint64_t n = 0;
  if (const json::Value* m = v.find(key)) m->get_u64(n);
  return n;
}

// Elements that are not texts are dropped, so the count printed for root problems covers the texts
// alone.
std::vector<std::string> texts_at(const json::Value& v, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Value* m = v.find(key); m && m->is_array())
    for (const auto& e : m->as_array())
      if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// Nothing but a JSON true counts: the text "true" or the number 1 reads as false.
bool flag_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_bool() && m->as_bool();
}

// The members of the report the refusal reads, from its JSON form.
pg::MoveReport report_from(const json::Value& v) {
  // Members left out of the input keep the defaults of MoveReport.
  pg::MoveReport r;
  if (const json::Value* ps = v.find("projects"); ps && ps->is_array())
    for (const auto& p : ps->as_array()) {
      pg::ProjectMove m;
      m.project = text_at_move_to_files(p, "project");
      m.outcome = text_at_move_to_files(p, "outcome");
      // Kept absent unless it is a text, because the open-files hint looks only at reasons that
      // are present.
      if (const json::Value* why = p.find("reason"); why && why->is_string()) m.reason = why->as_string();
      r.projects.push_back(std::move(m));
    }
  // Taken as given and not counted from the projects: a list of failed projects without "failed"
  // yields no sentence about copying.
  r.failed = count_at(v, "failed");
  r.skipped = count_at(v, "skipped");
  r.root_problems = texts_at(v, "rootProblems");
  // A missing or null verification leaves the optional empty, which the refusal reports as a
  // verification that did not run. An empty object is different: it did run and did not pass.
  if (const json::Value* ver = v.find("verification"); ver && ver->is_object()) {
    pg::Verification check;
    check.ok = flag_at(*ver, "ok");
    check.differences = count_at(*ver, "differences");
    check.root_problems = texts_at(*ver, "rootProblems");
    if (const json::Value* ps = ver->find("projects"); ps && ps->is_array())
      for (const auto& p : ps->as_array()) {
        pg::ProjectVerification pv;
        pv.project = text_at_move_to_files(p, "project");
        pv.ok = flag_at(p, "ok");
        check.projects.push_back(std::move(pv));
      }
    r.verification = std::move(check);
  }
  return r;
}

int run_move(const rezdev::Args& a) {
  if (a.size() != 1 || a[0] != "reasons") return rezdev::fail("usage: rezdev move reasons (a move report on stdin)");
  auto input = json::parse(rezdev::read_stdin());
  if (!input) return rezdev::fail(input.error().text());
  // Checked before report_from looks up members by key.
  if (!input->is_object()) return rezdev::fail("a move report is a JSON object");
  // Quoting keeps the answer on one output line even when a reason contains a line break.
  std::printf("%s\n", json::quote(rez::move_to_files::refusal_reasons(report_from(*input))).c_str());
  return 0;
}

// Nothing calls run_move directly; this static object ties it to the word "move" along with its
// help text.
const rezdev::Family move_family("move", "reasons (a move report on stdin)", &run_move);

}  // namespace
