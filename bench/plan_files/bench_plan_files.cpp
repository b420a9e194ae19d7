// rez_bench_plan_files [rounds]: the plan work of kivd beside the plain
// calls it stands in for, on one keep-alive loopback connection to the kivd
// program beside this one, in the same run:
// - converting an epic of 2,000 leaves into a new project beside making
//   2,000 tasks one by one through the records API (aim: at most 0.5x);
// - a dry run converting all 10,000 items of a plan beside reading that
//   plan (aim: at most 3x);
// - an import dry run of the plan's 10,000 rows as CSV, and of its JSON
//   file, each beside exporting the plan in that form (aim: at most 3x each);
// - a find across 30 sub-projects, each indexed by keyword, beside a find of
//   scope "self" in one of them (aim: at most 6x).
// Timed pairs alternate, one of each per round, so a busy machine weighs
// on both alike; the figures are medians. Exits 1 when an aim is missed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "aim.hpp"
#include "rounds.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "http_kept.hpp"
#include "kivd_child.hpp"

namespace fs = std::filesystem;

namespace {

using rez::bench::seconds;

constexpr const char* kToken = "b3c4b3c4b3c4b3c4b3c4b3c4b3c4b3c4b3c4b3c4b3c4b3c4b3c4b3c4b3c4b3c4";
constexpr int kEpicLeaves = 2000;
constexpr int kEpics = 5;
constexpr int kPlanItems = 10000;  // kEpics epics and their tasks
constexpr int kKids = 30;
constexpr int kKidTasks = 40;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string quoted(const std::string& s) { return rez::json::write(rez::json::Value(s)); }

// A plan as CSV: `epics` epics, the tasks after each under it; every tenth
// task waits on the one before it.
std::string plan_csv(int epics, int items) {
  std::string csv = "id,kind,title,parent,dependsOn,body\r\n";
  const int per = items / epics - 1;
  int n = 0;
  for (int e = 0; e < epics; ++e) {
    const std::string epic = "e" + std::to_string(e);
    csv += epic + ",epic,Epic " + std::to_string(e) + " of the invoice work,,,\r\n";
    for (int i = 0; i < per; ++i, ++n) {
      const std::string dep = (i > 0 && i % 10 == 0) ? "t" + std::to_string(n - 1) : "";
      csv += "t" + std::to_string(n) + ",task,Task " + std::to_string(n) + " invoice line," + epic + "," + dep +
             ",What task " + std::to_string(n) + " has to do\r\n";
    }
  }
  return csv;
}

class Api : public rez::bench::TokenApi {
 public:
  explicit Api(int port) : TokenApi(port, kToken) {}
  rez::json::Value json() const {
    auto v = rez::json::parse(body());
    return v ? std::move(*v) : rez::json::Value();
  }
};

// The ids of a plan's items, the epics' first.
struct PlanIds {
  std::vector<std::string> epics;
  std::vector<std::string> all;
};

PlanIds plan_ids(Api& api, const std::string& plan) {
  PlanIds out;
  if (api.call("GET", "/api/plans/" + plan) != 200) return out;
  const rez::json::Value v = api.json();
  const rez::json::Value* items = v.find("items");
  if (!items || !items->get_array()) return out;
  for (const auto& i : *items->get_array()) {
    const rez::json::Value* id = i.find("id");
    const rez::json::Value* kind = i.find("kind");
    if (!id || !id->get_string()) continue;
    out.all.push_back(id->as_string());
    if (kind && kind->get_string() && kind->as_string() == "epic") out.epics.push_back(id->as_string());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 7;
  rez::bench::Aims aims;
  const fs::path exe = fs::canonical("/proc/self/exe").parent_path() / "kivd";
  const fs::path base = fs::temp_directory_path() / ("rez-bench-plan-files-" + std::to_string(::getpid()));
  rez::bench::KivdChild k =
      rez::bench::spawn_kivd(exe, base, {std::string("MACHINE_TOKEN=") + kToken, "REZ_STORE_IDS=counter"});
  const int port = rez::bench::wait_kivd_port(k);
  aims.holds("kivd starts", k.pid > 0 && port > 0);
  if (port <= 0) {
    rez::bench::stop_kivd(k);
    return aims.exit_code();
  }
  Api api(port);
  for (int i = 0; i < 200 && api.call("GET", "/api/health") != 200; ++i) usleep(25000);

  // The plans: one epic of 2,000 leaves; one of 10,000 items.
  const auto import_csv = [&](const std::string& id, const std::string& title, const std::string& csv) {
    const std::string body = "{\"content\":" + quoted(csv) + ",\"title\":" + quoted(title) + ",\"id\":" + quoted(id) + "}";
    const int status = api.call("POST", "/api/plans/import", body);
    if (status != 200) std::fprintf(stderr, "import %s: %d %s\n", id.c_str(), status, api.body().substr(0, 300).c_str());
    return status == 200;
  };
  aims.holds("import the epic", import_csv("epic", "Epic", plan_csv(1, kEpicLeaves + 1)));
  aims.holds("import the big plan", import_csv("big", "Big", plan_csv(kEpics, kPlanItems)));
  const PlanIds epic = plan_ids(api, "epic");
  const PlanIds big = plan_ids(api, "big");
  aims.holds("the epic reads back", epic.epics.size() == 1 && epic.all.size() == kEpicLeaves + 1);
  aims.holds("the big plan reads back", big.all.size() == static_cast<std::size_t>(kPlanItems));
  if (!aims.missed().empty()) {
    rez::bench::stop_kivd(k);
    return aims.exit_code();
  }

  // 1. Converting the epic, against 2,000 task creates. Each round makes a
  // project of its own for each.
  {
    std::vector<double> converts, creates;
    const int runs = std::max(1, rounds / 2);
    for (int r = 0; r < runs; ++r) {
      const std::string body = "{\"items\":[" + quoted(epic.epics.front()) + "],\"id\":\"made" + std::to_string(r) +
                               "\",\"title\":\"Made " + std::to_string(r) + "\"}";
      int status = 0;
      converts.push_back(seconds([&] { status = api.call("POST", "/api/plans/epic/convert", body); }));
      if (!aims.holds("convert the epic", status == 200)) std::fprintf(stderr, "%s\n", api.body().substr(0, 300).c_str());
      const std::string plain = "plain" + std::to_string(r);
      aims.holds("make the plain project",
                 api.call("POST", "/api/projects", "{\"id\":\"" + plain + "\",\"title\":\"Plain\"}") == 200);
      bool all = true;
      creates.push_back(seconds([&] {
        for (int i = 0; i < kEpicLeaves; ++i)
          all = api.call("POST", "/api/projects/" + plain + "/c/tasks",
                         "{\"title\":\"Task " + std::to_string(i) + " invoice line\"}") == 200 && all;
      }));
      aims.holds("create the tasks", all);
    }
    const double c = median(converts), f = median(creates);
    std::printf("convert an epic of %d leaves: %.3f s; %d task creates: %.3f s; ratio %.2f (aim <= 0.5)\n", kEpicLeaves,
                c, kEpicLeaves, f, c / f);
    aims.at_most("convert against task creates", c / f, 0.5);
  }

  // 2. A dry run of every item against reading the plan.
  {
    std::string items;
    for (const auto& id : big.all) items += (items.empty() ? "" : ",") + quoted(id);
    const std::string body = "{\"items\":[" + items + "],\"id\":\"dry\",\"title\":\"Dry\",\"dryRun\":true}";
    std::vector<double> dry, read;
    for (int r = 0; r < rounds; ++r) {
      int status = 0;
      dry.push_back(seconds([&] { status = api.call("POST", "/api/plans/big/convert", body); }));
      if (!aims.holds("dry run", status == 200)) std::fprintf(stderr, "%s\n", api.body().substr(0, 300).c_str());
      read.push_back(seconds([&] { status = api.call("GET", "/api/plans/big"); }));
      aims.holds("read the plan", status == 200);
    }
    const double d = median(dry), f = median(read);
    std::printf("dry run of %d items: %.3f s; reading the plan: %.3f s; ratio %.2f (aim <= 3)\n", kPlanItems, d, f,
                d / f);
    aims.at_most("dry run against the plan read", d / f, 3.0);
  }

  // 3. Import dry runs against the matching export.
  {
    aims.holds("export JSON", api.call("GET", "/api/plans/big/export") == 200);
    const std::string json_body = "{\"data\":" + api.body() + ",\"dryRun\":true}";
    aims.holds("export CSV", api.call("GET", "/api/plans/big/export?format=csv") == 200);
    const rez::json::Value csv = api.json();
    const rez::json::Value* content = csv.find("content");
    aims.holds("the CSV has its content", content && content->get_string());
    const std::string csv_body =
        "{\"content\":" + quoted(content && content->get_string() ? content->as_string() : "") +
        ",\"title\":\"Again\",\"dryRun\":true}";
    struct Form {
      const char* name;
      std::string export_target;
      const std::string& body;
    } forms[] = {{"CSV", "/api/plans/big/export?format=csv", csv_body}, {"JSON", "/api/plans/big/export", json_body}};
    for (const auto& form : forms) {
      std::vector<double> imports, exports;
      for (int r = 0; r < rounds; ++r) {
        int status = 0;
        imports.push_back(seconds([&] { status = api.call("POST", "/api/plans/import", form.body); }));
        if (!aims.holds("import dry run", status == 200))
          std::fprintf(stderr, "%s: %s\n", form.name, api.body().substr(0, 300).c_str());
        exports.push_back(seconds([&] { status = api.call("GET", form.export_target); }));
        aims.holds("export", status == 200);
      }
      const double i = median(imports), e = median(exports);
      std::printf("%s import dry run of %d rows: %.3f s; its export: %.3f s; ratio %.2f (aim <= 3)\n", form.name,
                  kPlanItems, i, e, i / e);
      aims.at_most(std::string(form.name) + " import dry run against its export", i / e, 3.0);
    }
  }

  // 4. A find over 30 sub-projects against scope self on one.
  {
    bool made = api.call("POST", "/api/projects", R"({"id":"top","title":"Top"})") == 200;
    for (int kid = 0; kid < kKids; ++kid) {
      const std::string id = "kid" + std::to_string(kid);
      made = api.call("POST", "/api/projects", "{\"id\":\"" + id + "\",\"title\":\"Kid " + std::to_string(kid) + "\"}") ==
                 200 &&
             api.call("PUT", "/api/projects/" + id + "/parent", R"({"parentId":"top"})") == 200 && made;
      for (int t = 0; t < kKidTasks; ++t)
        made = api.call("POST", "/api/projects/" + id + "/c/tasks",
                        "{\"title\":\"" + std::string(t % 4 == 0 ? "Invoice" : "Checkout") + " step " +
                            std::to_string(t) + " of kid " + std::to_string(kid) + "\"}") == 200 &&
               made;
    }
    aims.holds("make the tree", made);
    const std::string tree = R"({"q":"invoice step","limit":20})";
    const std::string self = R"({"q":"invoice step","limit":20,"scope":"self"})";
    // Once each first, so every project's keyword index is built.
    aims.holds("find in the tree", api.call("POST", "/api/projects/top/find", tree) == 200);
    const rez::json::Value first = api.json();
    const rez::json::Value* projects = first.find("projects");
    aims.holds("the find reaches every project",
               projects && projects->get_array() && projects->get_array()->size() == kKids + 1);
    aims.holds("find in one", api.call("POST", "/api/projects/kid0/find", self) == 200);
    std::vector<double> across, one;
    for (int r = 0; r < rounds * 4; ++r) {
      int status = 0;
      across.push_back(seconds([&] { status = api.call("POST", "/api/projects/top/find", tree); }));
      aims.holds("find in the tree", status == 200);
      one.push_back(seconds([&] { status = api.call("POST", "/api/projects/kid0/find", self); }));
      aims.holds("find in one", status == 200);
    }
    const double a = median(across), o = median(one);
    std::printf("find over %d sub-projects: %.4f s; scope self on one: %.4f s; ratio %.2f (aim <= 6)\n", kKids, a, o,
                a / o);
    aims.at_most("find across the tree against one", a / o, 6.0);
  }

  rez::bench::stop_kivd(k);
  std::error_code ec;
  fs::remove_all(base, ec);
  return aims.exit_code();
}
