// rez_shell_probe: the real window shell over a folder packed at start, for
// the window tests. Its command handler adds "echo" in front of the
// program's command table: the arguments' kinds as the program received
// them, the size and SHA-256 of a raw body, an optional delay. The built-in
// browser's commands open their views in its window.
//
//   rez_shell_probe DIST [--view LABEL=URL]... [ARGS...]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/assets/pack.hpp"
#include "lib/desktop/context.hpp"
#include "lib/shell/shell.hpp"
#include "service/daemon/app_handle.hpp"
#include "store/digest/digest.hpp"

namespace {

using rez::json::Value;

// Works by recursion and keeps the shape of the value: an array stays an array and an object keeps
// its keys, with each leaf replaced by a text. A list of true and null thus comes back as ["bool",
// "null"]. A string also carries its content after "string:".
Value kinds(const Value& v) {
  switch (v.kind()) {
    case rez::json::Kind::Null: return Value("null");
    case rez::json::Kind::Bool: return Value("bool");
    case rez::json::Kind::Int: return Value("int");
    case rez::json::Kind::Uint: return Value("uint");
    case rez::json::Kind::Float: {
      const double d = v.as_float();
      // JSON has no spelling for NaN or the infinities, so they are named here; as numbers they
      // could not be told apart in the answer.
      if (std::isnan(d)) return Value("nan");
      if (std::isinf(d)) return Value(d > 0 ? "+inf" : "-inf");
      return Value("float");
    }
    case rez::json::Kind::String: return Value("string:" + v.as_string());
    case rez::json::Kind::Array: {
      rez::json::Array a;
      for (const auto& e : v.as_array()) a.push_back(kinds(e));
      return Value(std::move(a));
    }
    case rez::json::Kind::Object: {
      rez::json::Object o;
      for (const auto& [k, e] : v.as_object()) o.push_back(k, kinds(e));
      return Value(std::move(o));
    }
  }
  // Reached only for a kind that has no case above.
  return Value();
}

// The shell calls invoke on a worker thread, so the sleep below delays this one answer and does
// not hold up the window's loop.
rez::shell::Answer echo(const rez::shell::Call& call) {
  std::uint64_t delay = 0;
  if (const Value* d = call.request.args.find("delay")) (void)d->get_u64(delay);
  if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  rez::json::Object o;
  // The id goes back untouched, null when absent, so a page with several calls under way can match
  // answers that arrive out of order.
  const Value* id = call.request.args.find("id");
  o.push_back("id", id ? *id : Value());
  o.push_back("kinds", kinds(call.request.args));
  o.push_back("body", static_cast<std::uint64_t>(call.request.body.size()));
  o.push_back("sha256", rez::store::digest::sha256_hex(call.request.body));
  // A list of "name=value" texts keeps the order of the headers and any repeated name.
  rez::json::Array headers;
  for (const auto& [k, v] : call.request.headers) headers.push_back(Value(k + "=" + v));
  o.push_back("headers", Value(std::move(headers)));
  o.push_back("origin", call.origin);
  return Value(std::move(o));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rez_shell_probe DIST [--view LABEL=URL]... [ARGS...]\n");
    return 2;
  }
  auto packed = rez::assets::pack(argv[1]);
  if (!packed) {
    std::fprintf(stderr, "%s\n", packed.error().c_str());
    return 2;
  }
  rez::shell::Options options;
  options.console_to_stdout = true;
  // Without this the run would write a desktop entry and change the session's default handler for
  // the scheme.
  options.register_scheme = false;
  // A handler set here keeps the shell from installing its default one, so calls do not go through
  // ipc::current_state().
  options.invoke = [](const rez::shell::Call& call) -> rez::shell::Answer {
    if (call.name == "echo") return echo(call);
    return rez::ipc::dispatch(call.name, call.request);
  };
  // The built-in browser's commands reach the shell's views, as in the program.
  options.on_window = [](rez::shell::WindowAccess access) {
    rez::browser::set_app_handle(
        rez::desktop::AppHandle{access.origin, access.emit, access.reload, access.views, access.view});
  };
  options.on_sign_in_link = [](const std::string& url) {
    std::printf("[sign-in] %s\n", url.c_str());
    std::fflush(stdout);
  };
  // What is left for GTK and the application: the program's name first, then the arguments after
  // DIST that are not part of a --view pair.
  std::vector<char*> rest{argv[0]};
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--view" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const auto eq = spec.find('=');
      options.extra_webviews.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
      continue;
    }
    rest.push_back(argv[i]);
  }
  // An argument vector ends with a null pointer that is not counted, hence size() - 1 below.
  rest.push_back(nullptr);
  auto context = rez::desktop::make_context((*packed)->set());
  auto status = rez::shell::run(context, std::move(options), static_cast<int>(rest.size() - 1), rest.data());
  if (!status) {
    std::fprintf(stderr, "[rez] running the application failed: %s\n", status.error().c_str());
    return 101;
  }
  std::fflush(nullptr);
  // _Exit runs no static destructors and does not flush the standard streams, so the flush has to
  // come before it.
  std::_Exit(*status);
}
