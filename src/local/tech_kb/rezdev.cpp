// rezdev techkb list | scan URL | scan-folder DIR
//   list: the merged technology knowledge base with its warnings;
//   scan: clone a repository and report the technologies it uses;
//   scan-folder: the same scan over a folder on disk.
#include <cstdio>

#include "base/json/record_fwd.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "providers/scan/scan_folder.hpp"
#include "local/tech_kb/tech_kb.hpp"

namespace {

void print_tech_kb(const rez::json::Value& v) { std::printf("%s\n", rez::json::write_pretty(v).c_str()); }

int run_techkb(const rezdev::Args& args) {
  const std::string usage = "usage: rezdev techkb list | scan URL | scan-folder DIR";
  if (args.empty()) return rezdev::fail(usage);
  if (args[0] == "list") {
    auto kb = rez::tech_kb::load();
    rez::json::Array entries, warnings;
    for (const auto& e : kb.entries) entries.push_back(rez::json::to_value(e));
    for (const auto& w : kb.warnings) warnings.emplace_back(w);
    rez::json::Object out;
    out.push_back("entries", std::move(entries));
    out.push_back("userPath", rez::tech_kb::user_path().string());
    out.push_back("warnings", std::move(warnings));
    print_tech_kb(rez::json::Value(std::move(out)));
    return 0;
  }
  if (args[0] == "scan" && args.size() == 2) {
    auto r = rez::tech_kb::scan_repo_url(args[1]);
    if (!r) return rezdev::fail(r.error());
    print_tech_kb(*r);
    return 0;
  }
  if (args[0] == "scan-folder" && args.size() == 2) {
    print_tech_kb(rez::scan::scan_folder(args[1]).to_json());
    return 0;
  }
  return rezdev::fail(usage);
}

const rezdev::Family family_tech_kb("techkb", "list | scan URL | scan-folder DIR", &run_techkb);

}  // namespace
