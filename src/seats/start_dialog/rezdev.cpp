// rezdev start-dialog recognise: {program, screen, record?: {settings, notes,
// trust, apiKey}, inProjectFolder?, agent?} on stdin -> {message, dialog}, or
// null when the screen shows no known question.
#include <cstdio>
#include <string>

#include "seats/start_dialog/start_dialog.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;
namespace sd = rez::start_dialog;

// Turns the JSON object on stdin into the arguments of sd::recognise. Bad input goes through
// rezdev::fail, while an unknown screen is a normal result: it prints null and returns 0.
int run_start_dialog(const rezdev::Args& a) {
  if (a.size() != 1 || a[0] != "recognise") return rezdev::fail("start-dialog recognise");
  auto in = json::parse(rezdev::read_stdin());
  if (!in || !in->is_object()) return rezdev::fail("start-dialog recognise takes a JSON object on stdin");
  auto text = [&](const json::Value& o, const char* k) {
    const auto* v = o.find(k);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  // A program member that is absent or not a string reads as "", which no program name matches, so
  // it ends in the failure below.
  const auto program = sd::code_program_kind(text(*in, "program"));
  if (!program) return rezdev::fail("program '" + text(*in, "program") + "' is not claude, codex or agy");
  sd::SessionStartRecord rec;
  if (const auto* r = in->find("record"); r && r->is_object()) {
    // One body fills both lists. An item that is not a string is skipped, and the rest of its list
    // is still used.
    for (const char* k : {"settings", "notes"})
      if (const auto* l = r->find(k); l && l->is_array())
        for (const auto& s : l->as_array())
          if (s.is_string()) (std::string(k) == "settings" ? rec.settings : rec.notes).push_back(s.as_string());
    // Values are capped before they are narrowed to a byte. Without the cap 256 would wrap to 0,
    // which means answered; with it 256 becomes 255, no answer made.
    std::uint64_t u = 0;
    if (const auto* t = r->find("trust"); t && t->get_u64(u)) rec.trust = static_cast<std::uint8_t>(std::min<std::uint64_t>(u, 255));
    if (const auto* t = r->find("apiKey"); t && t->get_u64(u)) rec.api_key = static_cast<std::uint8_t>(std::min<std::uint64_t>(u, 255));
  }
  // Only a JSON true counts; a string such as "true" reads as false.
  const auto* in_project = in->find("inProjectFolder");
  const auto found = sd::recognise(*program, text(*in, "screen"), rec, in_project && in_project->is_bool() && in_project->as_bool(),
                                   text(*in, "agent"));
  json::Value out(nullptr);
  if (found) out = json::Value(json::Object{{"message", found->message}, {"dialog", found->dialog}});
  std::printf("%s\n", json::write(out).c_str());
  return 0;
}

}  // namespace

static rezdev::Family start_dialog_family("start-dialog", "recognise", &run_start_dialog);
