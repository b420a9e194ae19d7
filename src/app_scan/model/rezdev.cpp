// rezdev app-scan extract-json < text
//   The first JSON object of a model's answer, or null.
#include <cstdio>

#include "app_scan/model/model.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_app_scan_extract_json(const rezdev::Args&) {
  const auto v = rez::model::extract_json(rezdev::read_stdin());
  std::printf("%s\n", rez::json::write(v ? *v : rez::json::Value(nullptr)).c_str());
  return 0;
}

const rezdev::Family family_app_scan_extract_json("app-scan extract-json", "< text", &run_app_scan_extract_json);

}  // namespace
