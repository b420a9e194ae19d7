// rez_bench_agent_infra, in one run:
//  1. tokens::lookup of a live gateway token (1,000 stored) against the
//     SHA-256 of its text and a find in a map of the same size (aim: at
//     most 3x);
//  2. ChangeBus::publish of a notice against a push onto a deque under a
//     mutex (aim: at most 2x);
//  3. a change-store append of a small change against write and fsync of
//     its line to a file (aim: at most 1.5x).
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
  const fs::path plain = dir / "plain.jsonl";
  std::vector<double> append_rounds, kept_rounds, write_rounds;
  int key = 0;
  for (int r = 0; r < 5; ++r) {
    append_rounds.push_back(ns_per(200, [&](int) {
      agent_changes::ChangeInput in;
      in.session = "s1";
      in.key = "k" + std::to_string(++key);
      in.path = "a.txt";
      in.content = "+line " + std::to_string(key) + "\n";
      (void)agent_changes::append_event(store, std::move(in), 1767225600000);
    }));
    // The same small change again under new keys: its patch is stored
    // already, so only the line and the index entry are written and flushed.
    kept_rounds.push_back(ns_per(200, [&](int) {
      agent_changes::ChangeInput in;
      in.session = "s1";
      in.key = "k" + std::to_string(++key);
      in.path = "a.txt";
      in.content = "+line 1\n";
      (void)agent_changes::append_event(store, std::move(in), 1767225600000);
    }));
    const std::string line = R"({"v":1,"session":"s1","seq":1,"path":"a.txt","key":"k"})" + std::string("\n");
    write_rounds.push_back(ns_per(200, [&](int) {
      const int fd = ::open(plain.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      (void)!::write(fd, line.data(), line.size());
      ::fsync(fd);
      ::close(fd);
    }));
  }
  const double append_us = median(append_rounds) / 1000, write_us = median(write_rounds) / 1000;
  std::printf("change append: %.1f us; write and fsync of the line: %.1f us; ratio %.2f (aim: at most 1.5)\n",
              append_us, write_us, append_us / write_us);
  aims.at_most("append / write and fsync", append_us / write_us, 1.5);
  // Beside the aim, for reading the figure: a new change writes its patch
  // as a file of its own (written, flushed, renamed into place) before its
  // line and its index entry, each flushed as well.
  const double kept_us = median(kept_rounds) / 1000;
  std::printf("change append of a patch stored already: %.1f us; ratio %.2f (no aim)\n", kept_us,
              kept_us / write_us);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return aims.exit_code();
}
