// rezdev checkpoint counts: a run's output tail on stdin -> the counts read
// from it, or null.
#include <cstdio>
#include <sstream>
#include <string>

#include "orchestration/run_checkpoints/run_checkpoints.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_checkpoint_run_checkpoints(const rezdev::Args& a) {
  if (a.size() != 1 || a[0] != "counts") return rezdev::fail("usage: rezdev checkpoint counts");
  std::istringstream in(rezdev::read_stdin());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto c = rez::run_checkpoints::counts_from_tail(lines);
  std::printf("%s\n", c ? rez::json::write(rez::json::to_value(*c)).c_str() : "null");
  return 0;
}

}  // namespace

static rezdev::Family checkpoint_family_run_checkpoints("checkpoint", "counts", &run_checkpoint_run_checkpoints);
