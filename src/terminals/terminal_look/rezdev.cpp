// rezdev looks check < {looks, defaultLook, shellLooks}: the sentence the
// workspace save would refuse the three with, or {"ok": true}.
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"
#include "terminals/terminal_look/terminal_look.hpp"

namespace {

namespace json = rez::json;

// Exits 0 whether the settings pass or are refused; the refusal goes to stdout as {"error": ...}.
// Just bad arguments and input that is no JSON object go through rezdev::fail.
int run_looks(const rezdev::Args& a) {
  if (a.size() != 1 || a[0] != "check") return rezdev::fail("usage: rezdev looks check < {looks, defaultLook, shellLooks}");
  auto in = json::parse(rezdev::read_stdin());
  if (!in || !in->is_object()) return rezdev::fail("stdin: a JSON object {looks, defaultLook, shellLooks}");
  // A key of the wrong type counts as absent, so "looks": 5 is checked as an empty list and
  // "defaultLook": 7 as no default.
  std::vector<json::Value> looks;
  if (const auto* l = in->find("looks"); l && l->is_array()) looks = l->as_array();
  std::optional<std::string> default_look;
  if (const auto* d = in->find("defaultLook"); d && d->is_string()) default_look = d->as_string();
  std::map<std::string, std::string> shell_looks;
  // A look that is not a string is kept as its JSON text, so {"zsh": null} is looked up as the id
  // null and not dropped.
  if (const auto* m = in->find("shellLooks"); m && m->is_object())
    for (const auto& [k, v] : m->as_object()) shell_looks[k] = v.is_string() ? v.as_string() : json::write(v);
  json::Object out;
  if (auto why = rez::terminal_look::check_looks(looks, default_look, shell_looks))
    out.push_back("error", *why);
  else
    out.push_back("ok", true);
  std::printf("%s\n", json::write(json::Value(std::move(out))).c_str());
  return 0;
}

}  // namespace

static rezdev::Family looks_family("looks", "check < {looks, defaultLook, shellLooks}", &run_looks);
