#pragma once
// The health records the window's checklists show: one optional machine
// feature as the administration checks list it, and one managed local
// service as the service supervisor keeps it. Written into answers only.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"

namespace rez::json {
template <class E>
class Words;
}

namespace rez::health_board {

enum class HealthState : std::uint8_t { Ready, Attention, Missing };
const json::Words<HealthState>& json_words(HealthState);

struct AdminHealthItem {
  std::string id;
  std::string name;
  std::string purpose;
  HealthState health = HealthState::Ready;
  bool required = false;
  std::string detail;
  std::optional<std::string> fix;       // left out when absent
  std::optional<std::string> runnable;  // the set-up step's id; left out when absent
  static const json::Record<AdminHealthItem>& json_record();
};

struct ServiceHealth {
  std::string id;
  std::string label;
  std::string purpose;
  std::optional<std::uint16_t> port;  // null when the service has none
  std::string state;
  std::string detail;
  json::Value fix;  // as stored; null when nothing is offered
  std::uint64_t restarts = 0;
  bool comes_back = false;
  static const json::Record<ServiceHealth>& json_record();
};

}  // namespace rez::health_board
