// rezdev app-scan redact [--line] < text
//   {text, count}: the text with its credentials masked; with --line, the one
//   redacted line of at most 300 characters kept for display.
#include <cstdio>

#include "app_scan/redact/redact.hpp"
#include "base/json/write.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_app_scan_redact(const rezdev::Args& args) {
  const std::string in = rezdev::read_stdin();
  rez::json::Value out;
  if (!args.empty() && args[0] == "--line") {
    const auto line = rez::redact::secrets_in_text(in);
    out = rez::json::Object{{"text", line}};
  } else if (args.empty()) {
    auto r = rez::redact::mask_secrets(in);
    out = rez::json::Object{{"text", std::move(r.text)}, {"count", r.count}};
  } else {
    return rezdev::fail("usage: app-scan redact [--line] < text");
  }
  std::printf("%s\n", rez::json::write(out).c_str());
  return 0;
}

const rezdev::Family family_app_scan_redact("app-scan redact", "[--line] < text", &run_app_scan_redact);

}  // namespace
