// rezdev app-scan parse PATH: the structure record of a file whose text
// comes on standard input.
#include <cstdio>
#include <string>

#include "app_scan/parsers/parsers.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_app_scan_parse(const rezdev::Args& a) {
  if (a.size() != 1) return rezdev::fail("app-scan parse PATH (file text on stdin)");
  std::string text = rezdev::read_stdin();
  rez::parsers::ParsedFile f = rez::parsers::parse_file(a[0], text);
  std::printf("%s\n", rez::json::write(rez::parsers::to_json(f)).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

static rezdev::Family app_scan_parse_family("app-scan parse", "PATH (file text on stdin)", &run_app_scan_parse);
