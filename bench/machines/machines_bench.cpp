// The machines list over a journal of 2,000 machines replayed at open,
// beside reading and parsing that journal once, in the same run.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "aim.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "local/machines/manager.hpp"
#include "rounds.hpp"

namespace m = rez::machines;
namespace json = rez::json;

// Writes the journal to a temporary folder, then has `paired` time two lambdas over it: `floor`
// parses each line, `code` opens a manager on the folder and builds the list as JSON text. The
// ratio of the two decides the exit code.
int main() {
  rez::testing::TempDir tmp;
  const auto journal = tmp.path() / "journal.jsonl";
  {
    // The enclosing block closes the stream, so the whole journal is flushed before either lambda
    // reads it.
    std::ofstream out(journal);
    // Runs on across machines, two events each: the first gets versions 1 and 2, the last 3999 and
    // 4000.
    std::uint64_t seq = 0;
    for (int i = 0; i < 2000; ++i) {
      m::Machine r;
      r.id = m::new_machine_id();
      r.name = m::instance_name("p" + std::to_string(i % 20), r.id);
      r.project = "p" + std::to_string(i % 20);
      r.backend = "fake";
      r.image = "rez-guest";
      r.createdBy = "owner";
      r.createdAt = "2027-01-01T00:00:00Z";
      r.labels = {{"team", "bench"}};
      for (m::State st : {m::State::Creating, m::State::Stopped}) {
        r.state = st;
        r.version = ++seq;
        r.updatedAt = r.createdAt;
        m::Event e{seq, r.createdAt, r.id, r.project, st == m::State::Creating ? "machine.created" : "machine.state",
                   "owner", std::nullopt, st, std::nullopt, r};
        out << json::to_json(e) << "\n";
      }
    }
  }
  std::size_t sink = 0;
  auto floor = [&] {
    std::ifstream in(journal);
    for (std::string l; std::getline(in, l);)
      if (auto v = json::parse(l)) sink += v->is_object();
  };
  auto code = [&] {
    // Opened afresh on every call, so the cost of opening is part of each timed run.
    auto mgr = m::MachineManager::open(tmp.path(), {}, [] { return std::optional<std::uint64_t>(); });
    if (!mgr) return;
    (*mgr)->ensure_recovery();
    json::Array list;
    for (const auto& r : (*mgr)->records()) {
      json::Value v = json::to_value(r);
      json::Array next;
      for (auto& n : m::next_operations(r)) next.emplace_back(std::move(n));
      // The operations are added to the record's own JSON object, under "next".
      v.as_object().push_back("next", json::Value(std::move(next)));
      list.push_back(std::move(v));
    }
    sink += json::write(json::Value(std::move(list))).size();
  };
  const auto p = rez::bench::paired(7, floor, code);
  std::printf("machines list of 2000 replayed: %.1f ms; journal parsed once: %.1f ms; ratio %.2fx (aim 2.0)\n",
              p.b * 1000, p.a * 1000, p.ratio);
  rez::bench::Aims aims;
  aims.at_most("GET /api/machines over a replayed journal / parsing it once", p.ratio, 2.0);
  // Reading `sink` here keeps the timed work observable; zero means nothing was parsed or written,
  // and exits with 2.
  return sink == 0 ? 2 : aims.exit_code();
}
