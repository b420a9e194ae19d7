// rezdev net classify [ADDRESS...]
//   classify: one line per address (given, else read a line each from
//   stdin): "public" or "non-public", as the outbound guard judges it.
#include <cstdio>
#include <iostream>
#include <string>

#include "net/net_guard/net_guard.hpp"
#include "rezdev/rezdev.hpp"

namespace {

int run_net(const rezdev::Args& args) {
  const std::string usage = "usage: rezdev net classify [ADDRESS...]";
  if (args.empty() || args[0] != "classify") return rezdev::fail(usage);
  rezdev::Args addresses(args.begin() + 1, args.end());
  if (addresses.empty())
    for (std::string line; std::getline(std::cin, line);)
      if (!line.empty()) addresses.push_back(line);
  for (const std::string& text : addresses) {
    auto ip = rez::net_guard::parse_ip(text);
    if (!ip) return rezdev::fail("'" + text + "' is not an IPv4 or IPv6 address");
    std::printf("%s\n", rez::net_guard::is_blocked_ip(*ip) ? "non-public" : "public");
  }
  return 0;
}

const rezdev::Family family_net("net", "classify [ADDRESS...]", &run_net);

}  // namespace
