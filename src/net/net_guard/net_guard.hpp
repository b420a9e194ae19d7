#pragma once
// The outbound address guard: before the service connects to a host it was
// handed from outside, the host is resolved and refused when any address it
// resolves to lies on this machine, on a private network or otherwise off
// the public internet. The caller then connects to exactly the address that
// passed (a second lookup could lead elsewhere).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::net_guard {

// One IPv4 or IPv6 address, in network byte order.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four
  bool operator==(const IpAddress&) const = default;
};

// An address literal: dotted IPv4, or IPv6 (with or without brackets).
std::optional<IpAddress> parse_ip(std::string_view text);
// The standard text form (IPv6 shortened, no brackets).
std::string ip_text(const IpAddress& a);

// True when the address is not a public internet address: the special-
// purpose ranges that are not globally reachable (unspecified, loopback,
// private, shared, link-local, documentation, benchmarking, reserved,
// broadcast, unique-local, discard-only, protocol assignments) and
// multicast. An IPv4 address carried inside an IPv6 one (mapped,
// compatible, translated, NAT64, 6to4, Teredo) is judged by what it
// carries.
bool is_blocked_ip(const IpAddress& a);

// The address that passed, with the port to connect to.
struct Checked {
  IpAddress address;
  std::uint16_t port = 0;
  std::string text() const { return ip_text(address); }
};

// The name lookup: the addresses a host name resolves to, in the
// resolver's order, or the resolver's own error text.
using Resolver = std::function<Result<std::vector<IpAddress>>(const std::string& host)>;
// The system resolver (getaddrinfo); it blocks.
Result<std::vector<IpAddress>> system_resolve(const std::string& host);

// Resolves `host` (a name, or an address literal used without a lookup)
// and refuses it when any address it gave is non-public: "could not
// resolve '<host>': <error>", "'<host>' resolved to no address", or
// "'<host>' resolves to <address>, which is loopback, private, link-local
// or otherwise off the public internet — refused" (the first refused
// address). Otherwise the first address, with the port. Blocks while the
// name is looked up: callers run it on the blocking pool.
Result<Checked> resolve_public(const std::string& host, std::uint16_t port, const Resolver& resolve = system_resolve);

}  // namespace rez::net_guard
