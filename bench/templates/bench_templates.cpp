// Two figures of the template catalogue and creation:
// - copying a 2,000-file template with its placeholders filled (the code
//   copy a creation makes) beside `cp -r` of the same tree followed by
//   `sed -i` of the three tokens over its files (aim: at most 2x);
// - the template list over 200 templates in REZ_TEMPLATES (every manifest
//   read, checked and shown) beside reading and parsing their 200
//   template.json files in the same process (aim: at most 3x).
// Exits 1 when an aim is missed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record_fwd.hpp"
#include "ui/templates/catalogue.hpp"
#include "ui/templates/creation.hpp"

#include "aim.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;

namespace {

using rez::bench::seconds;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string manifest(const std::string& id) {
  return R"({"id":")" + id + R"(","label":"Bench )" + id + R"(","summary":"A template of the benchmark","version":"1.0.0",)"
         R"("tags":["bench"],"stack":{"category":"app","framework":"react-vite","ui":["mui"]},)"
         R"("options":[{"id":"api","label":"API","excludePaths":["api"]}],"kind":"web-app"})";
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("rez-bench-templates-" + std::to_string(::getpid()));
  const fs::path tpl = root / "templates";
  rez::env::set_process("REZ_TEMPLATES", tpl.string());
  rez::env::set_process("XDG_CONFIG_HOME", (root / "config").string());

  // The 2,000-file template.
  write(tpl / "big" / "template.json", manifest("big"));
  std::string body;
  for (int line = 0; line < 20; ++line)
    body += "// __rez_title__ line " + std::to_string(line) + ": import x from '__rez_name__/__rez_pkg__';\n";
  for (int f = 0; f < 2000; ++f)
    write(tpl / "big" / "repo" / ("d" + std::to_string(f % 40)) / ("f" + std::to_string(f) + ".ts"), body);
  auto big = rez::templates::find_template(root, "big");
  if (!big) return 1;
  double ours = 1e9, floor = 1e9;
  bool copied = true;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(root / "out");
    ours = std::min(ours, seconds([&] {
      copied = copied && rez::templates::copy_repo(*big, root / "out", "my-app", "My App", {}).has_value();
    }));
    fs::remove_all(root / "floor");
    floor = std::min(floor, seconds([&] {
      std::string cmd = "cp -r '" + (tpl / "big" / "repo").string() + "' '" + (root / "floor").string() +
                        "' && find '" + (root / "floor").string() +
                        "' -type f -print0 | xargs -0 sed -i -e s/__rez_name__/my-app/g -e s/__rez_pkg__/my_app/g "
                        "-e 's/__rez_title__/My App/g'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "the floor's copy failed\n");
    }));
  }
  std::printf("copy of 2,000 files with placeholders: %.3f s; cp -r + sed -i: %.3f s; ratio %.2f (aim <= 2)\n", ours,
              floor, ours / floor);

  // 200 templates in the person's folder.
  fs::remove_all(tpl / "big");
  for (int t = 0; t < 200; ++t) {
    std::string id = "t" + std::to_string(t);
    write(tpl / id / "template.json", manifest(id));
    write(tpl / id / "repo" / "README.md", "# __rez_title__\n");
  }
  std::size_t listed = 0;
  double list = 1e9, parse = 1e9;
  for (int round = 0; round < 5; ++round) {
    list = std::min(list, seconds([&] {
      auto c = rez::templates::load_offered(root);
      std::string out;
      for (const auto& e : c.entries) out += rez::json::to_json(rez::templates::summary_of(e));
      listed = c.entries.size();
    }));
    parse = std::min(parse, seconds([&] {
      std::size_t n = 0;
      for (int t = 0; t < 200; ++t) {
        std::ifstream in(tpl / ("t" + std::to_string(t)) / "template.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        n += rez::json::parse(text).has_value();
      }
      if (n != 200) std::fprintf(stderr, "parsed %zu of 200\n", n);
    }));
  }
  std::printf("template list of %zu templates: %.4f s; reading and parsing 200 template.json: %.4f s; ratio %.2f "
              "(aim <= 3)\n",
              listed, list, parse, list / parse);
  fs::remove_all(root);
  rez::bench::Aims aims;
  aims.at_most("template copy / cp -r + sed -i", ours / floor, 2.0);
  aims.at_most("template list / parsing the manifests", list / parse, 3.0);
  aims.holds("every copy succeeded", copied);
  aims.holds("the list holds the 200 templates and the built-in ones", listed == 202);
  return aims.exit_code();
}
