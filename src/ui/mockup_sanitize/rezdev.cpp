// rezdev mockup sanitize-html|sanitize-css < text
//   The mockup sanitiser over standard input, its result on standard output.
#include <cstdio>

#include "rezdev/rezdev.hpp"
#include "ui/mockup_sanitize/sanitize.hpp"

namespace {

int run_mockup(const rezdev::Args& a) {
  const std::string what = a.empty() ? "" : a[0];
  std::string out;
  if (what == "sanitize-html") out = rez::mockup_sanitize::sanitize_html(rezdev::read_stdin());
  else if (what == "sanitize-css") out = rez::mockup_sanitize::sanitize_css(rezdev::read_stdin());
  else return rezdev::fail("mockup takes sanitize-html or sanitize-css, with the text on standard input");
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

const rezdev::Family family_mockup("mockup", "sanitize-html|sanitize-css < text", &run_mockup);

}  // namespace
