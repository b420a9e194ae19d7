// rezdev ipc NAME [--mode desktop|attached] [--took-over] [--port N] [--raw]
// [--header K=V]...: one call of the window's IPC dispatcher. The arguments
// are a JSON object on stdin (nothing read counts as no arguments), or with
// --raw the bytes of the body. The window's state starts from the
// environment (REZ_API_PORT); the flags say how the window serves.
#include <cstdio>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "lib/ipc/commands.hpp"
#include "rezdev/rezdev.hpp"

namespace {

namespace json = rez::json;

constexpr const char* kIpcUsage =
    "usage: rezdev ipc NAME [--mode desktop|attached] [--took-over] [--port N] [--raw] [--header K=V]...  "
    "(arguments as a JSON object on stdin, or the body with --raw)";

int run_ipc(const rezdev::Args& a) {
  if (a.empty()) return rezdev::fail(kIpcUsage);
  rez::ipc::Request request;
  rez::ipc::State state = rez::ipc::state_from_environment();
  for (std::size_t i = 1; i < a.size(); ++i) {
    const std::string& f = a[i];
    const bool has_value = i + 1 < a.size();
    if (f == "--mode" && has_value) {
      const std::string& m = a[++i];
      if (m == "desktop")
        state.mode = rez::ipc::Mode::desktop;
      else if (m == "attached")
        state.mode = rez::ipc::Mode::attached;
      else
        return rezdev::fail("--mode takes desktop or attached, got: " + m);
    } else if (f == "--took-over") {
      state.took_over = true;
    } else if (f == "--port" && has_value) {
      const std::string& p = a[++i];
      const auto n = rez::text::parse_int_in(p, 0, p.size());
      if (!n || *n < 0 || *n > 65535) return rezdev::fail("--port takes a number from 0 to 65535, got: " + p);
      state.port = static_cast<std::uint16_t>(*n);
    } else if (f == "--raw") {
      request.raw = true;
    } else if (f == "--header" && has_value) {
      const std::string& h = a[++i];
      const auto eq = h.find('=');
      if (eq == std::string::npos || eq == 0) return rezdev::fail("--header takes K=V, got: " + h);
      request.headers.emplace_back(h.substr(0, eq), h.substr(eq + 1));
    } else {
      return rezdev::fail(kIpcUsage);
    }
  }
  const std::string input = rezdev::read_stdin();
  if (request.raw) {
    request.body = input;
    request.args = json::Value(json::Object{});
  } else if (!rez::text::trim_ascii(input).empty()) {
    auto v = json::parse(input);
    if (!v) return rezdev::fail("the arguments are not JSON: " + v.error().message);
    request.args = std::move(*v);
  }
  auto out = rez::ipc::dispatch(a[0], request, state);
  if (!out) return rezdev::fail(out.error());
  std::printf("%s\n", json::write(*out).c_str());
  return 0;
}

}  // namespace

static rezdev::Family ipc_family(
    "ipc", "NAME [--mode desktop|attached] [--took-over] [--port N] [--raw] [--header K=V]  (JSON on stdin)", &run_ipc);
