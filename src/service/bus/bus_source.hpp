#pragma once
// The change bus as an event source of the automation engine: polled every
// 500 ms, it hands over what was published since its last poll, coalesced,
// each event keyed by the bus's epoch.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/bus/bus.hpp"

namespace rez::bus_source {

inline constexpr std::size_t kPage = 512;
inline constexpr std::size_t kPages = 8;

struct BusSource {
  explicit BusSource(bus::ChangeBus& b) : bus(&b) {}
  bus::ChangeBus* bus;
  const std::string name = "event:bus";
  const std::string kind = "bus";
  const std::chrono::milliseconds interval{500};
  std::mutex m;
  bool started = false;
  std::uint64_t cursor = 0;
};

struct Polled {
  std::string epoch;
  std::vector<bus::ChangeNotice> events;  // coalesced; each keyed "<epoch>:<seq>"
  std::optional<std::string> note;
};

std::uint64_t begin(BusSource& s);
void reset(BusSource& s);
Polled poll(BusSource& s);
// The key the engine gives an event: epoch, ":" and its sequence number.
std::string key_of(const Polled& p, const bus::ChangeNotice& e);

}  // namespace rez::bus_source
