// rezdev dodezidov html-to-text   (HTML on stdin): the plain text the
// content sync keeps of an artifact.
#include <cstdio>

#include "memory/dodezidov_sync/dodezidov_sync.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_dodezidov(const rezdev::Args& a) {
  if (a.size() != 1 || a[0] != "html-to-text") return rezdev::fail("usage: rezdev dodezidov html-to-text (HTML on stdin)");
  const std::string text = rez::dodezidov_sync::html_to_text(rezdev::read_stdin());
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  return 0;
}

const rezdev::Family family_dodezidov("dodezidov", "html-to-text", &run_dodezidov);

}  // namespace
