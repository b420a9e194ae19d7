// rezdev app-scan run ROOT APP [--mode light|deterministic] [--full] [--rerun-passes] [--max-cost USD] [--data-dir DIR]
//   One scan of application APP of the projects root ROOT to its end, saved
//   through the root's code-graph service: {state, error, counts, generation,
//   report, warnings, spend}. The scan runs on the light tier's model of the
//   root's workspace unless --model names another (a Claude model); its calls
//   go through the local gateway when the built-in one is active.
//   --data-dir DIR puts DIR in the per-user data folder's place: the scan
//   folder is DIR/rez-platform/app-scan/APP.
// rezdev app-scan history ROOT APP [N] [--data-dir DIR]
//   The last N (default 10) "end" events of the application's journal.
// rezdev app-scan structure PATH < text
//   The source structure of a file, or null.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app_scan/driver/command.hpp"
#include "app_scan/driver/driver.hpp"
#include "ai/tiers/tiers.hpp"
#include "app_scan/structure/structure.hpp"
#include "planning/feature_scan/scan_tree.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

using namespace rez;

int print_app_scan(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  return 0;
}

int run_app_scan_run(const rezdev::Args& args) {
  if (args.size() < 2)
    return rezdev::fail(
        "usage: app-scan run ROOT APP [--mode light|deterministic] [--full] [--rerun-passes] [--max-cost USD] "
        "[--model MODEL] [--data-dir DIR]");
  const std::filesystem::path root = args[0];
  driver::Opts opts;
  opts.mode = "light";
  std::optional<std::string> tier_model;
  std::filesystem::path data_home;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--full") {
      opts.full = true;
    } else if (a == "--rerun-passes") {
      opts.rerun_passes = true;
    } else if ((a == "--mode" || a == "--max-cost" || a == "--data-dir" || a == "--model") && i + 1 < args.size()) {
      const auto& v = args[++i];
      if (a == "--mode") opts.mode = v;
      if (a == "--model") tier_model = v;
      if (a == "--data-dir") {
        if (v.empty()) return rezdev::fail("--data-dir takes a folder");
        data_home = std::filesystem::absolute(v);
      }
      if (a == "--max-cost") {
        char* end = nullptr;
        const double d = std::strtod(v.c_str(), &end);
        if (!end || *end) return rezdev::fail("--max-cost takes a number of USD, not '" + v + "'");
        opts.max_cost_usd = d;
      }
    } else {
      return rezdev::fail("unknown option '" + a + "'");
    }
  }
  // The scan writes the application's feature tree as the service's would.
  passes::install_feature_tree_writer();
  // Without --model the scan runs on the light tier's model, as the
  // service's scan does.
  const std::string model = tier_model ? *tier_model : tiers::claude_id(driver::light_tier_model(root));
  auto out = driver::run_to_end(root, args[1], std::move(opts), model, data_home);
  if (!out) return rezdev::fail(out.error().message);
  return print_app_scan(*out);
}

int run_app_scan_history(const rezdev::Args& args) {
  if (args.size() < 2) return rezdev::fail("usage: app-scan history ROOT APP [N] [--data-dir DIR]");
  std::size_t n = 10;
  std::filesystem::path data_home;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--data-dir" && i + 1 < args.size() && !args[i + 1].empty()) {
      data_home = std::filesystem::absolute(args[++i]);
    } else if (i == 2 && !args[i].starts_with("--")) {
      n = static_cast<std::size_t>(std::strtoull(args[i].c_str(), nullptr, 10));
    } else {
      return rezdev::fail("unknown option '" + args[i] + "'");
    }
  }
  const auto dir = data_home.empty() ? scan_files::state_dir(args[1]) : scan_files::state_dir_in(data_home, args[1]);
  json::Array out;
  for (auto& e : scan_files::scan_history(dir, n)) out.push_back(std::move(e));
  return print_app_scan(json::Value(std::move(out)));
}

int run_app_scan_structure(const rezdev::Args& args) {
  if (args.empty()) return rezdev::fail("usage: app-scan structure PATH < text");
  const auto s = structure::file_structure(args[0], rezdev::read_stdin());
  return print_app_scan(s ? json::to_value(*s) : json::Value(nullptr));
}

const rezdev::Family family_app_scan_run(
    "app-scan run",
    "ROOT APP [--mode light|deterministic] [--full] [--rerun-passes] [--max-cost USD] [--model MODEL] [--data-dir DIR]",
    &run_app_scan_run);
const rezdev::Family family_app_scan_history("app-scan history", "ROOT APP [N] [--data-dir DIR]",
                                             &run_app_scan_history);
const rezdev::Family family_app_scan_structure("app-scan structure", "PATH < text", &run_app_scan_structure);

}  // namespace
