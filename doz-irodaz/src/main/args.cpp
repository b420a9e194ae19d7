/*
 * Turns the environment and then the arguments into settings, the later value overwriting the
 * earlier one. The first problem met ends the reading and becomes the message; a root that neither
 * source gave is noticed last, once both have been read.
 */
#include "main/args.hpp"

#include "base/text/text.hpp"

namespace rez::zavava_main {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so v never enters a step above 65535 and 65535 * 10 + 9 fits 32
    // bits.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

Result<zavava_server::ZavavaArgs, ArgsMessage> parse_args(const std::vector<std::string>& args, const GetEnv& env) {
  zavava_server::ZavavaArgs out;
  bool have_root = false;
  if (auto r = env("REZ_PROJECTS_DIR"); r && !r->empty()) {
    out.root = *r;
    have_root = true;
  }
  if (auto p = env("DOZ_IRODAZ_PORT"); p && text::valid_utf8(*p) && !text::trim(*p).empty()) {
    auto port = parse_port(text::trim(*p));
    if (!port) return fail_with(ArgsMessage{"DOZ_IRODAZ_PORT '" + *p + "' is not a port"});
    out.port = *port;
    out.port_given = true;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--root") {
      if (i + 1 >= args.size()) return fail_with(ArgsMessage{std::string("--root needs a folder")});
      // Takes the next argument whatever it looks like: in "--root --port 8000" the root is
      // "--port" and 8000 is then the unknown argument.
      out.root = args[++i];
      have_root = true;
    } else if (a == "--port") {
      if (i + 1 >= args.size()) return fail_with(ArgsMessage{std::string("--port needs a number")});
      auto port = parse_port(args[++i]);
      if (!port) return fail_with(ArgsMessage{std::string("--port is not a port")});
      out.port = *port;
      out.port_given = true;
    } else if (a == "-h" || a == "--help") {
      return fail_with(ArgsMessage{std::string()});
    } else {
      return fail_with(ArgsMessage{"unknown argument '" + a + "'"});
    }
  }
  if (!have_root) return fail_with(ArgsMessage{std::string("no root: pass --root DIR or set REZ_PROJECTS_DIR")});
  return out;
}

}  // namespace rez::zavava_main
