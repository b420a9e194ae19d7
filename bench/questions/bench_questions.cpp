// The questions to the person beside their floors, in one run on a plain
// projects root:
//  - the Inbox of every project (200 projects of 50 open questions each)
//    beside reading and parsing those 200 question documents (aim: at most
//    3x);
//  - an answer waking its question's wait while 500 waits sit on other
//    questions, beside the same with no other waits (aim: at most 2x).
// Projects are found by reading their project.json, as the project module
// does. Exits 1 when an aim is missed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "planning/questions/inbox.hpp"
#include "planning/questions/rules.hpp"
#include "planning/questions/store.hpp"
#include "planning/questions/waits.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
namespace qs = rez::questions;

namespace {

using rez::bench::read_file;
using rez::bench::seconds;
using rez::bench::write_file;

// A count as written, whichever integer kind it was read as.
std::size_t count_of(const json::Value& v) {
  // Any other kind, and a negative number, counts as 0, which then fails the check on the Inbox's
  // total.
  if (v.kind() == json::Kind::Uint) return static_cast<std::size_t>(v.as_uint());
  if (v.kind() == json::Kind::Int && v.as_int() >= 0) return static_cast<std::size_t>(v.as_int());
  return 0;
}

// The vector is taken by value, so the caller's order stays as it was. It must not be empty; 9
// values give the fifth smallest, and an even count gives the upper of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

json::Value question_record(int project, int n) {
  qs::QuestionData q;
  char id[16];
  // The three-digit form, q_001 for 1, is built again in wake_time to name the question being
  // answered; the two formats must agree.
  std::snprintf(id, sizeof id, "q_%03d", n);
  q.id = id;
  q.title = "Ship feature " + std::to_string(n) + " of project " + std::to_string(project) + " on Friday?";
  q.body = "The release train leaves at noon; the tests are green and the notes are written.";
  q.options = {{"o1", "Yes", std::nullopt, std::nullopt}, {"o2", "No", std::nullopt, std::nullopt}};
  q.recommended = {"o1"};
  // Every third question is p1 and every seventh blocks, so 50 questions hold 16 of p1 and 7 that
  // block.
  q.priority = n % 3 ? "p2" : "p1";
  q.blocking = n % 7 == 0;
  q.asked_by.actor = "cli";
  q.asked_by.agent = "a" + std::to_string(n % 5);
  q.asked_by.tab_id = "t" + std::to_string(n % 5);
  q.status = "open";
  q.type = "decision";
  char at[40];
  // The number becomes minutes and seconds, so later questions have later times: 50 gives 00:00:50
  // and 75 would give 00:01:15.
  std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02dZ", (n / 60) % 60, n % 60);
  q.created_at = at;
  std::snprintf(at, sizeof at, "2026-01-01T00:%02d:%02d.000000Z", (n / 60) % 60, n % 60);
  q.updated_at = at;
  // Id, title and both times stand on the record as well as inside its fields, taken from the same
  // values so that they agree.
  return json::Value(json::Object{{"id", q.id},
                                  {"title", q.title},
                                  {"fields", json::to_value(q)},
                                  {"origin", "authored"},
                                  {"createdAt", q.created_at},
                                  {"updatedAt", q.updated_at}});
}

void write_project(const fs::path& root, const std::string& id, int index, int questions) {
  write_file(root / id / "project.json",
             R"({"meta":{"id":")" + id + R"(","title":"Project )" + std::to_string(index) + R"("}})");
  json::Array records;
  for (int i = 1; i <= questions; ++i) records.push_back(question_record(index, i));
  // "next" equals the highest number written: with 50 questions it is 50 and the last id is q_050.
  write_file(root / id / "records" / "ask_questions.json",
             json::write_pretty(json::Value(json::Object{{"next", json::Value(static_cast<std::uint64_t>(questions))},
                                                         {"records", json::Value(std::move(records))}})));
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("rez-bench-questions-" + std::to_string(::getpid()));
  fs::create_directories(root);
  rez::bench::Aims aims;

  auto st = rez::state::make(root);
  // A document that does not parse, is no object or has no meta yields an empty optional, meaning
  // no such project, and not a Failure.
  st->projects = std::make_shared<const rez::api::ProjectSource>(rez::api::ProjectSource{
      [](const rez::state::ControlPlaneState& s, std::string_view id)
          -> rez::Result<std::optional<rez::api::Project>, rez::api::Failure> {
        const fs::path dir = s.root / std::string(id);
        auto doc = json::parse(read_file(dir / "project.json"));
        if (!doc || !doc->is_object() || !doc->find("meta")) return std::optional<rez::api::Project>();
        return std::optional<rez::api::Project>(rez::api::Project{std::string(id), dir, *doc->find("meta")});
      }});

  // ---- the Inbox over 200 projects of 50 questions
  std::vector<std::string> ids;
  for (int p = 0; p < 200; ++p) {
    char id[16];
    std::snprintf(id, sizeof id, "p%03d", p);
    ids.emplace_back(id);
    write_project(root, id, p, 50);
  }
  auto filter = qs::parse_filter(qs::QuestionQuery{});
  aims.holds("the default filter reads", filter.has_value());
  qs::Selection every;
  // The selection covers every project, so the list call needs no ids.
  every.all = true;
  std::size_t listed = 0, parsed = 0;
  // Once unmeasured: each project's one-time upkeep runs on its first listing.
  (void)qs::list(*st, every, *filter);
  std::vector<double> floors, inboxes, ratios;
  // Floor and Inbox alternate and each pass gives its own ratio, so a slow spell of the machine
  // tends to fall on both sides of it.
  for (int i = 0; i < 9; ++i) {
    floors.push_back(seconds([&] {
      // Reset in each pass, so the total checked afterwards is that of one pass and not of nine.
      parsed = 0;
      for (const auto& id : ids) {
        auto v = json::parse(read_file(root / id / "records" / "ask_questions.json"));
        const json::Value* records = v ? v->find("records") : nullptr;
        if (records && records->is_array()) parsed += records->as_array().size();
      }
    }));
    inboxes.push_back(seconds([&] {
      auto out = qs::list(*st, every, *filter);
      const json::Value* counts = out ? out->find("counts") : nullptr;
      const json::Value* open = counts ? counts->find("open") : nullptr;
      listed = open ? count_of(*open) : 0;
    }));
    ratios.push_back(inboxes.back() / floors.back());
  }
  // Both sides must reach 10,000 in the last pass; this shows that they covered the same
  // questions.
  aims.holds("the Inbox counted every open question", listed == 200 * 50 && parsed == 200 * 50);

  // ---- answer to wake, with and without 500 waits on other questions
  const std::string waked = "w";
  std::string mine;
  bool woke = false;
  // The listener passes each changed key on to the waits and notes when it is the one being timed.
  // It holds mine and woke by reference, so both must outlive its use.
  qs::set_change_listener([&](const std::string& key) {
    qs::wake(key);
    if (key == mine) woke = true;
  });
  // Returns the median seconds of 15 answers, or -1 when an answer failed or its key was not
  // reported. Each call writes a project of its own, w0 or w1, because every question in it is
  // answered once.
  auto wake_time = [&](int others, int round) {
    const std::string project = waked + std::to_string(round);
    write_project(root, project, 1000 + round, 15);
    std::vector<std::pair<std::string, std::uint64_t>> idle;
    for (int i = 0; i < others; ++i) {
      // These waits belong to a project id that is never written here, so none of the answers
      // below concerns them.
      const std::string key = qs::waiting_key(root, "elsewhere", "q_" + std::to_string(i));
      idle.emplace_back(key, qs::subscribe(key).id);
    }
    std::vector<double> t;
    bool all_woke = true;
    for (int i = 1; i <= 15; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "q_%03d", i);
      // The key must be set and the flag cleared before the answer, since the listener compares
      // against the one and sets the other.
      mine = qs::waiting_key(root, project, id);
      woke = false;
      qs::Subscription sub = qs::subscribe(mine);
      qs::AnswerInput in;
      // "o1" is one of the two options that question_record gives each question.
      in.option_ids = {"o1"};
      in.via = "inbox";
      in.answered_by = "human";
      // Only the answer is timed; subscribing and unsubscribing stay outside. The call stands left
      // of &&, so it still runs after an earlier failure.
      t.push_back(seconds([&] { all_woke = qs::answer(root, project, id, in).has_value() && all_woke; }));
      all_woke = all_woke && woke;
      qs::unsubscribe(mine, sub.id);
    }
    // The idle waits are dropped again, so they do not outlast this measurement.
    for (const auto& [key, id] : idle) qs::unsubscribe(key, id);
    return all_woke ? median(t) : -1.0;
  };
  // These projects are written after the Inbox was measured, so their questions do not enter its
  // count of 10,000.
  const double wake_alone = wake_time(0, 0);
  const double wake_crowded = wake_time(500, 1);
  // The -1 of a failed run is caught here.
  aims.holds("every answer woke its wait", wake_alone > 0 && wake_crowded > 0);

  // This is the median of the per-pass ratios, so it can differ from the quotient of the two
  // medians printed beside it; the wake ratio is such a quotient.
  const double inbox_ratio = median(ratios);
  std::printf("{\"inboxS\":%.6f,\"parseS\":%.6f,\"inboxRatio\":%.3f,\"wakeAloneS\":%.6f,\"wakeCrowdedS\":%.6f,"
              "\"wakeRatio\":%.3f}\n",
              median(inboxes), median(floors), inbox_ratio, wake_alone, wake_crowded, wake_crowded / wake_alone);
  aims.at_most("Inbox of 200 x 50 questions / parsing their documents", inbox_ratio, 3.0);
  aims.at_most("answer to wake with 500 other waits / with none", wake_crowded / wake_alone, 2.0);
  fs::remove_all(root);
  return aims.exit_code();
}
