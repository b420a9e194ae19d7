// rezdev ssh config hosts FILE | config resolve FILE ALIAS | probe parse:
// the ssh_config reader's Host rows, one alias resolved, and the host
// probe's reader over standard input, printed as JSON.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "base/json/record_fwd.hpp"
#include "rezdev/rezdev.hpp"
#include "sshlib/probe/probe.hpp"
#include "sshlib/ssh_config/ssh_config.hpp"

namespace {

int run_ssh_client(const rezdev::Args& args) {
  const char* usage = "usage: rezdev ssh config hosts FILE | config resolve FILE ALIAS | probe parse";
  if (args.size() == 2 && args[0] == "probe" && args[1] == "parse") {
    const std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::printf("%s\n", rez::json::to_json_pretty(rez::ssh::probe::parse(in)).c_str());
    return 0;
  }
  if (args.size() < 3 || args[0] != "config") return rezdev::fail(usage);
  std::ifstream f(args[2], std::ios::binary);
  if (!f) return rezdev::fail("cannot read " + args[2]);
  std::ostringstream ss;
  ss << f.rdbuf();
  if (args[1] == "hosts" && args.size() == 3) {
    rez::json::Array rows;
    for (const auto& h : rez::ssh::ssh_config::hosts(ss.str())) rows.push_back(rez::json::to_value(h));
    std::printf("%s\n", rez::json::write_pretty(rez::json::Value(std::move(rows))).c_str());
    return 0;
  }
  if (args[1] == "resolve" && args.size() == 4) {
    const auto s = rez::ssh::ssh_config::resolve(ss.str(), args[3]);
    std::printf("%s\n", s ? rez::json::to_json_pretty(*s).c_str() : "null");
    return 0;
  }
  return rezdev::fail(usage);
}

const rezdev::Family ssh_client_family("ssh", "config hosts FILE | config resolve FILE ALIAS | probe parse", &run_ssh_client);

}  // namespace
