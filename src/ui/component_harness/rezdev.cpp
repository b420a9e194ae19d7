// rezdev stories ...: the reading of stories files on its own.
//   stories check FILE [--title T]   -> {"file": {...}} or {"problem": {...}} (T: the fallback title)
//   stories list DIR                 -> the listing of a component library folder
//   stories project DIR              -> the listing of a project's own stories
//   stories name EXPORT              -> {"name", "idPart"}
// rezdev harness ...: the preview harness's generation on its own.
//   harness write LIBDIR             -> {"dir","problems","stories","files","fingerprint"}
//   harness fingerprint DIR [--project] -> {"fingerprint"}
//   harness packages                 -> {"text","added"} for the package.json on stdin, or null
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "ui/component_harness/harness.hpp"
#include "ui/component_harness/listing.hpp"
#include "ui/component_harness/story_names.hpp"

namespace {

namespace ch = rez::component_harness;
namespace json = rez::json;

int stories_print(const json::Value& v) {
  std::printf("%s\n", json::write(v).c_str());
  std::fflush(stdout);
  return 0;
}

int run_stories(const rezdev::Args& a) {
  if (a.size() >= 2 && a[0] == "check") {
    std::ifstream in(a[1], std::ios::binary);
    if (!in) return rezdev::fail("cannot read " + a[1]);
    std::stringstream ss;
    ss << in.rdbuf();
    std::optional<std::string> fallback;
    if (a.size() == 4 && a[2] == "--title") fallback = a[3];
    auto r = ch::check_story_file(a[1], ss.str(), fallback);
    if (!r) return stories_print(json::Object{{"problem", ch::stories_problem_json(r.error())}});
    return stories_print(json::Object{{"file", ch::stories_file_json(*r)}});
  }
  if (a.size() == 2 && a[0] == "list") return stories_print(ch::stories_listing_json(ch::read_stories_files(a[1])));
  if (a.size() == 2 && a[0] == "project")
    return stories_print(ch::stories_listing_json(ch::read_project_stories_files(a[1])));
  if (a.size() == 2 && a[0] == "name")
    return stories_print(json::Object{{"name", ch::start_case(a[1])}, {"idPart", ch::story_id_part(a[1])}});
  return rezdev::fail("usage: rezdev stories check FILE [--title T] | list DIR | project DIR | name EXPORT");
}

int run_harness(const rezdev::Args& a) {
  if (a.size() == 2 && a[0] == "write") {
    auto w = ch::write_library_harness(a[1]);
    if (!w) return rezdev::fail(w.error().message);
    json::Value out = ch::harness_written_json(*w);
    out.as_object().push_back("fingerprint", ch::library_fingerprint(a[1]));
    return stories_print(out);
  }
  if (a.size() >= 2 && a[0] == "fingerprint") {
    bool project = a.size() == 3 && a[2] == "--project";
    return stories_print(
        json::Object{{"fingerprint", project ? ch::project_fingerprint(a[1]) : ch::library_fingerprint(a[1])}});
  }
  if (a.size() == 1 && a[0] == "packages") {
    auto r = ch::ensure_harness_dependencies(rezdev::read_stdin());
    if (!r) return stories_print(json::Value(nullptr));
    json::Array added;
    for (const auto& n : r->added) added.push_back(n);
    return stories_print(json::Object{{"text", r->text}, {"added", std::move(added)}});
  }
  return rezdev::fail("usage: rezdev harness write LIBDIR | fingerprint DIR [--project] | packages");
}

const rezdev::Family harness_family("harness", "write LIBDIR|fingerprint DIR [--project]|packages", &run_harness);

const rezdev::Family stories_family("stories", "check FILE [--title T]|list DIR|project DIR|name EXPORT",
                                    &run_stories);

}  // namespace
