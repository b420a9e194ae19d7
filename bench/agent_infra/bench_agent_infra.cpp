// rez_bench_agent_infra, in one run:
//  1. tokens::lookup of a live gateway token (1,000 stored) against the
//     SHA-256 of its text and a find in a map of the same size (aim: at
//     most 3x);
//  2. ChangeBus::publish of a notice against a push onto a deque under a
//     mutex (aim: at most 2x);
//  3. a change-store append of a small new change against its own steps
//     done directly: the atomic write of the same patch blob (write, flush,
//     rename, flush of the folder), then the two synced appends of the same
//     day-log and index lines (aim: at most 1.3x).
// Prints the medians of several rounds and the ratios; exits 1 when an aim
// is missed.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "seats/agent_changes/store.hpp"
#include "ai/ai_gateway/tokens.hpp"
#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "service/bus/bus.hpp"
#include "store/digest/digest.hpp"

#include "aim.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace rez;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double ns_per(int n, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-agent-infra-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  rez::env::set_process("HOME", (dir / "home").c_str());
  rez::env::set_process("XDG_CONFIG_HOME", (dir / "config").c_str());
  rez::bench::Aims aims;

  // 1. Token lookups.
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i)
    texts.push_back(
        ai_gateway::tokens::mint({"s" + std::to_string(i), "openai", {}, {}, {}, {}, {}, "seat", 3600}).first);
  std::map<std::string, ai_gateway::tokens::TokenRecord> floor_map;
  for (const auto& t : texts) floor_map[store::digest::sha256_hex(t)] = {};
  std::vector<double> lookup_rounds, floor_rounds;
  std::size_t found = 0;
  for (int r = 0; r < 7; ++r) {
    lookup_rounds.push_back(ns_per(5000, [&](int i) { found += ai_gateway::tokens::lookup(texts[i % 1000]) ? 1 : 0; }));
    floor_rounds.push_back(ns_per(5000, [&](int i) {
      auto it = floor_map.find(store::digest::sha256_hex(texts[i % 1000]));
      found += it != floor_map.end() ? 1 : 0;
    }));
  }
  aims.holds("every token is found", found == 7u * 5000u * 2u);
  const double lookup_ns = median(lookup_rounds), sha_ns = median(floor_rounds);
  std::printf("tokens::lookup: %.0f ns; SHA-256 and a map find: %.0f ns; ratio %.2f (aim: at most 3)\n", lookup_ns,
              sha_ns, lookup_ns / sha_ns);
  aims.at_most("lookup / SHA-256 and find", lookup_ns / sha_ns, 3.0);

  // 2. Publishing.
  auto b = bus::create(8192);
  std::mutex m;
  std::deque<bus::ChangeNotice> dq;
  std::vector<double> pub_rounds, push_rounds;
  for (int r = 0; r < 7; ++r) {
    pub_rounds.push_back(ns_per(20000, [&](int i) {
      (void)b->publish(std::string("p1"), "tasks", std::string("t") + std::to_string(i & 63), std::nullopt, {"title"},
                       "ui");
    }));
    push_rounds.push_back(ns_per(20000, [&](int i) {
      bus::ChangeNotice n;
      n.project = "p1";
      n.entity = "tasks";
      n.id = std::string("t") + std::to_string(i & 63);
      n.fields = {"title"};
      n.source = "ui";
      std::lock_guard lk(m);
      dq.push_back(std::move(n));
      if (dq.size() > 8192) dq.pop_front();
    }));
  }
  const double pub_ns = median(pub_rounds), push_ns = median(push_rounds);
  std::printf("bus publish: %.0f ns; locked deque push: %.0f ns; ratio %.2f (aim: at most 2)\n", pub_ns, push_ns,
              pub_ns / push_ns);
  aims.at_most("publish / deque push", pub_ns / push_ns, 2.0);

  // 3. Change appends.
  const fs::path store = agent_changes::store_root(dir / "p1");
  std::vector<double> append_rounds, step_rounds;
  int key = 0;
  auto change = [&](int k) {
    agent_changes::ChangeInput in;
    in.session = "s1";
    in.key = "k" + std::to_string(k);
    in.path = "a.txt";
    in.content = "+line " + std::to_string(k) + "\n";
    return in;
  };
  // What one append wrote: its blob, its day-log line and its index line,
  // which the floor writes again by hand.
  (void)agent_changes::append_event(store, change(++key), 1767225600000);
  std::string blob, day_line, index_line;
  auto last_line = [](const fs::path& f) {
    std::ifstream in(f);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last + "\n";
  };
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), store).string();
    if (rel.starts_with("blobs/")) {
      std::ifstream in(e.path(), std::ios::binary);
      blob.assign(std::istreambuf_iterator<char>(in), {});
    } else if (rel.starts_with("sessions/")) {
      index_line = last_line(e.path());
    } else if (rel.ends_with(".jsonl")) {
      day_line = last_line(e.path());
    }
  }
  aims.holds("one append wrote a blob, a day-log line and an index line",
             !blob.empty() && day_line.size() > 1 && index_line.size() > 1);
  const fs::path floor_dir = dir / "floor";
  fs::create_directories(floor_dir / "blobs");
  const int blob_dir = ::open((floor_dir / "blobs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto synced_append = [](const fs::path& f, const std::string& line) {
    const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    (void)!::write(fd, line.data(), line.size());
    ::fsync(fd);
    ::close(fd);
  };
  int floor_key = 0;
  for (int r = 0; r < 5; ++r) {
    append_rounds.push_back(ns_per(200, [&](int) { (void)agent_changes::append_event(store, change(++key), 1767225600000); }));
    step_rounds.push_back(ns_per(200, [&](int) {
      const fs::path tmp = floor_dir / "blobs" / ".tmp";
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      (void)!::write(fd, blob.data(), blob.size());
      ::fsync(fd);
      ::close(fd);
      ::rename(tmp.c_str(), (floor_dir / "blobs" / ("b" + std::to_string(++floor_key))).c_str());
      ::fsync(blob_dir);
      synced_append(floor_dir / "day.jsonl", day_line);
      synced_append(floor_dir / "index.jsonl", index_line);
    }));
  }
  ::close(blob_dir);
  const double append_us = median(append_rounds) / 1000, floor_us = median(step_rounds) / 1000;
  std::printf("change append of a new patch: %.1f us; its blob written atomically and its two lines appended, "
              "each synced: %.1f us; ratio %.2f (aim: at most 1.3)\n",
              append_us, floor_us, append_us / floor_us);
  aims.at_most("append / its own steps done directly", append_us / floor_us, 1.3);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}
