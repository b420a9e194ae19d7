// rezdev ipc NAME: one call of the window's IPC dispatcher, the arguments
// as a JSON object on stdin (nothing read counts as no arguments).
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "lib/ipc/commands.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;

int run_ipc(const rezdev::Args& a) {
  if (a.size() != 1) return rezdev::fail("usage: rezdev ipc NAME  (arguments as a JSON object on stdin)");
  rez::ipc::Request request;
  const std::string input = rezdev::read_stdin();
  if (!rez::text::trim_ascii(input).empty()) {
    auto v = json::parse(input);
    if (!v) return rezdev::fail("the arguments are not JSON: " + v.error().message);
    request.args = std::move(*v);
  }
  auto out = rez::ipc::dispatch(a[0], request);
  if (!out) return rezdev::fail(out.error());
  std::printf("%s\n", json::write(*out).c_str());
  return 0;
}

}  // namespace

static rezdev::Family ipc_family("ipc", "NAME  (arguments as a JSON object on stdin)", &run_ipc);
