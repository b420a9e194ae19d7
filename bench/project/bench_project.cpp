// Three figures of the project store, each beside its floor in the same run
// (best of several rounds), printed as ratios; exits 1 when an aim is missed.
//  1. projects::list_meta over 1,000 folder-store projects, beside reading
//     each project.json and decoding it as meta only (aim: within 1.5x).
//  2. changelog::append to a plain changelog of 100,000 lines, beside the
//     same appends to one that started empty (aim: within 1.2x).
//  3. the newest 5 entries of a folder store whose month file holds 100,000
//     entries, beside one whose file holds 100 (aim: within 2x).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/env/env.hpp"
#include "base/json/value.hpp"
#include "project/changelog/changelog.hpp"
#include "project/project_store/project.hpp"
#include "project/projects/projects.hpp"
#include "v2/project/changelog.hpp"
#include "v2/project/store.hpp"

#include "aim.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double round_us(int calls, F& f) {
  auto t0 = Clock::now();
  for (int n = 0; n < calls; ++n) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / calls;
}

// The best round of each, the rounds of the two taking turns so that a busy
// moment of the machine falls on both alike.
template <class F, class G>
std::pair<double, double> best_pair_us(int rounds, int calls, F floor, G ours) {
  double a = std::numeric_limits<double>::max(), b = a;
  for (int i = 0; i < rounds; ++i) {
    a = std::min(a, round_us(calls, floor));
    b = std::min(b, round_us(calls, ours));
  }
  return {a, b};
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A project document of a realistic size: a guide of a few steps.
project::Project sample(int i) {
  project::Project p;
  p.meta.id = "p" + std::to_string(i);
  p.meta.title = "Project " + std::to_string(i);
  p.meta.domain = "coding";
  p.meta.summary = "A project of the benchmark with a summary of a sentence or two.";
  for (int s = 0; s < 6; ++s) {
    project::Step st;
    st.id = "stp_" + std::to_string(s + 1);
    st.title = "Step " + std::to_string(s + 1);
    for (int b = 0; b < 5; ++b) {
      project::Block bl;
      bl.id = "blk_" + std::to_string(s * 5 + b + 1);
      bl.type = "text";
      bl.rest.push_back("text", std::string(120, 'x'));
      st.blocks.push_back(std::move(bl));
    }
    p.steps.push_back(std::move(st));
  }
  return p;
}

void write_lines(const fs::path& file, int n, bool with_seq) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  for (int i = 0; i < n; ++i) {
    if (with_seq)
      out << "{\"seq\":" << i << ",\"ts\":\"2026-12-01T00:00:00Z\",\"tool\":\"step_add\",\"args\":{\"stepId\":\"stp_" << i
          << "\"},\"actor\":\"ui\"}\n";
    else
      out << "{\"id\":\"ev_0000000000\",\"hlc\":\"0000000000000-0000-00000000\",\"ts\":\"2026-12-01T00:00:00Z\","
             "\"tool\":\"step_add\",\"actor\":\"ui\",\"args\":{\"stepId\":\"stp_"
          << i << "\"}}\n";
  }
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/rez-bench-project-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const fs::path root(dir);
  std::size_t seen = 0;

  // 1. The meta-only listing.
  rez::env::set_process("REZ_STORE_FORMAT", "2");
  constexpr int kProjects = 1000;
  for (int i = 0; i < kProjects; ++i)
    if (!project::save(root / "list", sample(i))) return 1;
  // The documents in the order the folder lists them, as the listing reads them.
  std::vector<fs::path> documents;
  for (const auto& e : fs::directory_iterator(root / "list"))
    if (fs::exists(e.path() / "project.json")) documents.push_back(e.path() / "project.json");
  const auto [floor1, ours1] = best_pair_us(
      9, 1,
      [&] {
        for (const auto& d : documents) {
          auto m = project::read_meta_only(read_all(d));
          seen += m ? m->title.size() : 0;
        }
      },
      [&] {
        auto l = projects::list_meta(root / "list");
        seen += l ? l->size() : 0;
      });
  // What walking the folder costs by itself: its entries and one stat each.
  const auto [walk, unused] = best_pair_us(
      9, 1,
      [&] {
        std::error_code ec;
        for (fs::directory_iterator it(root / "list", ec), end; it != end; it.increment(ec))
          seen += fs::is_regular_file(it->path() / "rez.json", ec);
      },
      [] {});
  std::printf("meta-only listing of %d folder stores, best of 9\n", kProjects);
  std::printf("  (walking the folder alone:   %10.1f us)\n", walk);
  std::printf("  read + decode as meta only:  %10.1f us\n", floor1);
  std::printf("  projects::list_meta:         %10.1f us\n", ours1);
  std::printf("  ratio (ours/floor):          %10.2f   (aim: within 1.50)\n", ours1 / floor1);

  // 2. Plain appends, long and empty.
  rez::env::set_process("REZ_STORE_FORMAT", "1");
  write_lines(root / "plain/long/changelog.jsonl", 100'000, true);
  fs::create_directories(root / "plain/empty");
  const json::Value args = json::Object{{"stepId", "stp_9"}};
  (void)changelog::append(root / "plain", "long", "step_add", args);  // the one count of the long file
  const auto [floor2, ours2] = best_pair_us(
      10, 200, [&] { seen += changelog::append(root / "plain", "empty", "step_add", args) ? 1 : 0; },
      [&] { seen += changelog::append(root / "plain", "long", "step_add", args) ? 1 : 0; });
  std::printf("plain changelog append, best of 10 rounds of 200\n");
  std::printf("  to one that started empty:   %10.2f us\n", floor2);
  std::printf("  to one of 100,000 lines:     %10.2f us\n", ours2);
  std::printf("  ratio (ours/floor):          %10.2f   (aim: within 1.20)\n", ours2 / floor2);

  // 3. The newest entries of a long and a short month file.
  fs::create_directories(root / "tail");
  for (const char* id : {"short", "long"}) {
    fs::create_directories(root / "tail" / id);
    std::ofstream(root / "tail" / id / "rez.json") << "{}\n";
  }
  write_lines(root / "tail/short/log/changelog-2026-12.jsonl", 100, false);
  write_lines(root / "tail/long/log/changelog-2026-12.jsonl", 100'000, false);
  auto hs = v2_project::open_folder(root / "tail", "short");
  auto hl = v2_project::open_folder(root / "tail", "long");
  if (!hs || !*hs || !hl || !*hl) return 1;
  seen += v2_project::changelog_count(***hs) + v2_project::changelog_count(***hl);  // the revisions, once
  const auto [floor3, ours3] = best_pair_us(10, 200, [&] { seen += v2_project::changelog_tail(***hs, 5).size(); },
                                            [&] { seen += v2_project::changelog_tail(***hl, 5).size(); });
  std::printf("newest 5 changelog entries, best of 10 rounds of 200\n");
  std::printf("  of a 100-entry month file:     %8.2f us\n", floor3);
  std::printf("  of a 100,000-entry month file: %8.2f us\n", ours3);
  std::printf("  ratio (ours/floor):            %8.2f   (aim: within 2.00)\n", ours3 / floor3);

  std::error_code ec;
  fs::remove_all(root, ec);
  rez::bench::Aims aims;
  aims.at_most("projects::list_meta / read and decode", ours1 / floor1, 1.5);
  aims.at_most("append to 100,000 lines / to an empty changelog", ours2 / floor2, 1.2);
  aims.at_most("newest 5 of 100,000 entries / of 100", ours3 / floor3, 2.0);
  aims.holds("the listings and appends gave results", seen != 0);
  return aims.exit_code();
}
