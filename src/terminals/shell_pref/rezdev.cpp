// rezdev shells check-setting|display-name|document: the shell preference
// rules and this machine's shells document.
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "terminals/shell_pref/shell_pref.hpp"
#include "terminals/shell_install/shell_install.hpp"
#include "terminals/shells/shells.hpp"

namespace {

namespace json = rez::json;
namespace sp = rez::shell_pref;

int print_shell_pref(json::Value v) {
  std::printf("%s\n", json::write(v).c_str());
  return 0;
}

int run_shells(const rezdev::Args& a) {
  const char* usage = "usage: rezdev shells check-setting JSON | display-name ID | document";
  if (a.empty()) return rezdev::fail(usage);
  if (a[0] == "check-setting" && a.size() <= 2) {
    // Without a JSON argument the setting is read from standard input. Text that does not parse
    // ends the command here, before any preference rule is tried.
    auto v = json::parse(a.size() == 2 ? a[1] : rezdev::read_stdin());
    if (!v) return rezdev::fail("the setting is not JSON: " + v.error().message);
    json::Object out;
    // A refused setting is still a finished run: the sentence goes out as {"error": ...} and
    // print_shell_pref returns 0, so a caller has to read the JSON and not the exit code.
    if (auto why = sp::check_setting(*v))
      out.push_back("error", *why);
    else
      out.push_back("ok", true);
    return print_shell_pref(json::Value(std::move(out)));
  }
  if (a[0] == "display-name" && a.size() == 2) return print_shell_pref(json::Value(sp::display_name(a[1])));
  if (a[0] == "document" && a.size() == 1) {
    // The installable shells this machine lacks, as the install catalogue
    // plans them here.
    std::vector<sp::Installable> catalogue;
    const json::Value entries = rez::shell_install::catalogue(rez::shell_install::real_probes());
    for (const auto& e : entries.as_array()) {
      // The id is taken only when it is there and is a text; otherwise the entry goes on with an
      // empty id.
      const std::string id = e.find("id") && e.find("id")->is_string() ? e.find("id")->as_string() : "";
      const auto* tool = rez::shell_install::tool_by_id(id);
      // An id the install tools do not know gives a null tool, which the && turns into terminal =
      // false, so such an entry can still be listed as missing.
      catalogue.push_back(sp::Installable{id, tool && tool->terminal, e});
    }
    return print_shell_pref(sp::shells_document(rez::shells::inventory(), catalogue));
  }
  return rezdev::fail(usage);
}

}  // namespace

static rezdev::Family shells_family("shells", "check-setting JSON | display-name ID | document", &run_shells);
