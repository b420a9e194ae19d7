#include "net/net_guard/net_guard.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/testing/testing.hpp"

namespace rez::net_guard {
namespace {

TEST(NetGuard, ClassifiesByTheSpecialPurposeTablesAndWhatAnAddressCarries) {
  struct Case {
    const char* address;
    bool non_public;
  };
  const Case cases[] = {
      // IPv4: the private, shared, loopback and link-local blocks and their edges.
      {"0.0.0.0", true}, {"0.1.2.3", true}, {"127.0.0.2", true}, {"10.255.255.255", true},
      {"172.15.255.255", false}, {"172.16.0.0", true}, {"172.31.255.255", true}, {"172.32.0.0", false},
      {"192.168.1.1", true}, {"169.254.169.254", true}, {"100.63.255.255", false}, {"100.64.0.0", true},
      {"100.127.255.255", true}, {"100.128.0.0", false},
      // Multicast, reserved, broadcast, benchmarking, documentation, protocol assignments.
      {"224.0.0.1", true}, {"239.255.255.255", true}, {"240.0.0.1", true}, {"255.255.255.255", true},
      {"198.18.0.1", true}, {"198.19.255.255", true}, {"198.20.0.0", false}, {"192.0.2.7", true},
      {"198.51.100.1", true}, {"203.0.113.9", true}, {"192.0.0.8", true},
      // Globally reachable neighbours of those blocks.
      {"192.31.196.1", false}, {"192.175.48.1", false}, {"8.8.8.8", false}, {"1.1.1.1", false},
      // IPv6 plain ranges.
      {"::", true}, {"::1", true}, {"fe80::1", true}, {"febf::1", true}, {"fc00::1", true}, {"fdff::1", true},
      {"fd00::1", true}, {"ff02::1", true}, {"2001:db8::1", true}, {"3fff::1", true}, {"100::1", true},
      {"64:ff9b:1::1", true}, {"2001:2::1", true}, {"2001:3::1", false}, {"2001:4:112::1", false},
      {"2606:4700::1111", false}, {"2a00:1450::1", false},
      // IPv4 inside IPv6: mapped, compatible, NAT64, 6to4, Teredo.
      {"::ffff:127.0.0.1", true}, {"::ffff:10.1.2.3", true}, {"::ffff:8.8.8.8", false}, {"::7f00:1", true},
      {"::8.8.8.8", false}, {"64:ff9b::a00:1", true}, {"64:ff9b::808:808", false}, {"2002:7f00:1::", true},
      {"2002:808:808::1", false},
      // Teredo: the server's address, and the client's stored inverted.
      {"2001:0:808:808::80ff:fffe", true}, {"2001:0:a00:1::f7f7:f7f7", true}, {"2001:0:808:808::f7f7:f7f7", false},
  };
  for (const Case& c : cases) {
    auto ip = parse_ip(c.address);
    // A literal that does not parse ends the test here, before the empty optional is dereferenced
    // below; a wrong verdict only records a failure and the loop goes on.
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(is_blocked_ip(*ip), c.non_public) << c.address;
  }
}

TEST(NetGuard, RefusesEveryReservedIpv4BlockAtBothEdgesAndWhereverIpv6CarriesIt) {
  // Each reserved block, its first and last address refused and the
  // neighbours on either side passing; then the same addresses carried
  // inside IPv6 by NAT64, 6to4 and the old compatible form.
  struct Block {
    const char* first;
    const char* last;
    const char* before;  // nullptr: no public neighbour below
    const char* after;   // nullptr: no public neighbour above
  };
  const Block blocks[] = {
      {"0.0.0.0", "0.255.255.255", nullptr, "1.0.0.0"},
      {"192.0.0.0", "192.0.0.255", "191.255.255.255", "192.0.1.0"},
      {"192.0.2.0", "192.0.2.255", "192.0.1.255", "192.0.3.0"},
      {"198.18.0.0", "198.19.255.255", "198.17.255.255", "198.20.0.0"},
      {"198.51.100.0", "198.51.100.255", "198.51.99.255", "198.51.101.0"},
      {"203.0.113.0", "203.0.113.255", "203.0.112.255", "203.0.114.0"},
      {"224.0.0.0", "239.255.255.255", "223.255.255.255", nullptr},
      {"240.0.0.0", "255.255.255.255", nullptr, nullptr},  // multicast just below it
  };
  auto carried = [](const char* v4) {
    const auto ip = *parse_ip(v4);
    // The longest text is ffff:ffff, nine characters and the terminator, so sixteen bytes are
    // enough.
    char tail[16];
    std::snprintf(tail, sizeof tail, "%x:%x", ip.bytes[0] << 8 | ip.bytes[1], ip.bytes[2] << 8 | ip.bytes[3]);
    return std::vector<std::string>{std::string("64:ff9b::") + v4, std::string("2002:") + tail + "::1",
                                    std::string("::") + v4};
  };
  // A failed ASSERT returns from this lambda only, so the remaining addresses are still checked.
  // The first one also protects carried, which dereferences the parsed address without testing it.
  auto expect = [&](const char* v4, bool blocked) {
    ASSERT_TRUE(parse_ip(v4)) << v4;
    EXPECT_EQ(is_blocked_ip(*parse_ip(v4)), blocked) << v4;
    for (const std::string& v6 : carried(v4)) {
      ASSERT_TRUE(parse_ip(v6)) << v6;
      EXPECT_EQ(is_blocked_ip(*parse_ip(v6)), blocked) << v6 << " carrying " << v4;
    }
  };
  for (const Block& b : blocks) {
    expect(b.first, true);
    expect(b.last, true);
    if (b.before) expect(b.before, false);
    if (b.after) expect(b.after, false);
  }
}

TEST(NetGuard, ParsesLiteralsAndWritesTheStandardForm) {
  // Brackets and upper case are accepted on input but not written back, and a mapped address is
  // printed with its IPv4 part dotted: 7F00:1 gives 127.0.0.1.
  EXPECT_EQ(ip_text(*parse_ip("[::FFFF:7F00:1]")), "::ffff:127.0.0.1");
  EXPECT_EQ(ip_text(*parse_ip("2606:4700:0:0::1111")), "2606:4700::1111");
  // One fault each: no text, a name, three parts instead of four, a part above 255, a letter that
  // is not hex, and a bracket left open.
  for (const char* bad : {"", "localhost", "1.2.3", "256.1.1.1", "::g", "[::1"}) EXPECT_FALSE(parse_ip(bad)) << bad;
}

TEST(NetGuard, ResolvesAndRefusesAHostWithAnyNonPublicAddress) {
  // Builds a resolver that gives these addresses in this order whatever host is asked. The list is
  // captured by value because the resolver outlives the call that made it.
  auto answers = [](std::vector<const char*> texts) -> Resolver {
    return [texts](const std::string&) -> Result<std::vector<IpAddress>> {
      std::vector<IpAddress> out;
      for (const char* t : texts) out.push_back(*parse_ip(t));
      return out;
    };
  };
  auto ok = resolve_public("example.org", 443, answers({"93.184.216.34", "2606:2800::1"}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->text(), "93.184.216.34");
  EXPECT_EQ(ok->port, 443);

  // A public address in first place does not save the host: the whole answer is judged, and the
  // message names the address that was refused, not the first one.
  auto mixed = resolve_public("two.example", 80, answers({"8.8.8.8", "10.0.0.5"}));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message,
            "'two.example' resolves to 10.0.0.5, which is loopback, private, link-local or otherwise off the public "
            "internet — refused");

  auto none = resolve_public("empty.example", 80, answers({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "'empty.example' resolved to no address");

  Resolver failing = [](const std::string&) -> Result<std::vector<IpAddress>> { return fail("Name or service not known"); };
  auto unknown = resolve_public("nope.invalid", 80, failing);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "could not resolve 'nope.invalid': Name or service not known");

  // A literal is judged without a lookup.
  auto literal = resolve_public("8.8.8.8", 8080, failing);
  // The failing resolver would turn a lookup into an error, so success here shows that none was
  // made.
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->port, 8080);
  auto loop = resolve_public("[::1]", 80, failing);
  ASSERT_FALSE(loop);
  // The host came in brackets, but the address in the message is written without them.
  EXPECT_NE(loop.error().message.find("resolves to ::1, which is loopback"), std::string::npos);
}

TEST(NetGuard, TheSystemResolverSendsLocalhostToARefusal) {
  // With no resolver passed, the default system_resolve runs, so this needs a machine that
  // resolves localhost. Whether IPv4 or IPv6 comes first depends on that machine, and both answers
  // are accepted.
  auto r = resolve_public("localhost", 80);
  ASSERT_FALSE(r);
  const std::string& m = r.error().message;
  EXPECT_TRUE(m.starts_with("'localhost' resolves to 127.0.0.1,") || m.starts_with("'localhost' resolves to ::1,")) << m;
}

// The command line judges each address as the guard does, given or one a
// line on standard input, and refuses what is not an address.
TEST(NetGuardRezdev, ClassifyPrintsOneWordAnAddress) {
  const std::string blocked[] = {"0.0.0.0",         "0.1.2.3",      "127.0.0.2",   "100.64.0.1",     "198.18.0.1",
                                 "240.0.0.1",       "255.255.255.255", "::",       "::ffff:127.0.0.1", "::7f00:1",
                                 "64:ff9b::a00:1",  "2002:7f00:1::", "fe80::1",     "fd00::1"};
  // The arguments and the expected output grow together, so the comparison also checks that there
  // is one line per address, in the order given.
  std::string args = "net classify";
  std::string want;
  for (const auto& a : blocked) {
    args += " " + a;
    want += "non-public\n";
  }
  args += " 8.8.8.8 2606:4700::1111";
  want += "public\npublic\n";
  auto given = testing::rezdev(args);
  EXPECT_EQ(given.code, 0) << given.err;
  EXPECT_EQ(given.out, want);
  // The second argument is the command's standard input. Its empty line is skipped and not
  // refused, so three lines give two answers.
  auto piped = testing::rezdev("net classify", "10.0.0.1\n\n1.1.1.1\n");
  EXPECT_EQ(piped.out, "non-public\npublic\n");
  auto bad = testing::rezdev("net classify example.com");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("'example.com' is not an IPv4 or IPv6 address"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace rez::net_guard
