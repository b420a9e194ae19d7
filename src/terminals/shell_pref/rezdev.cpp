// rezdev shells check-setting|display-name|document: the shell preference
// rules and this machine's shells document.
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "terminals/shell_pref/shell_pref.hpp"
#include "terminals/shells/shells.hpp"

namespace {

namespace json = rez::json;
namespace sp = rez::shell_pref;

int print(json::Value v) {
  std::printf("%s\n", json::write(v).c_str());
  return 0;
}

int run_shells(const rezdev::Args& a) {
  const char* usage = "usage: rezdev shells check-setting JSON | display-name ID | document";
  if (a.empty()) return rezdev::fail(usage);
  if (a[0] == "check-setting" && a.size() <= 2) {
    auto v = json::parse(a.size() == 2 ? a[1] : rezdev::read_stdin());
    if (!v) return rezdev::fail("the setting is not JSON: " + v.error().message);
    json::Object out;
    if (auto why = sp::check_setting(*v))
      out.push_back("error", *why);
    else
      out.push_back("ok", true);
    return print(json::Value(std::move(out)));
  }
  if (a[0] == "display-name" && a.size() == 2) return print(json::Value(sp::display_name(a[1])));
  if (a[0] == "document" && a.size() == 1) return print(sp::shells_document(rez::shells::inventory(), {}));
  return rezdev::fail(usage);
}

}  // namespace

static rezdev::Family shells_family("shells", "check-setting JSON | display-name ID | document", &run_shells);
