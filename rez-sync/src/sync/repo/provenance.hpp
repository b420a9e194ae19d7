#pragma once
// Who made the last write of a file, and the process-wide registry the
// project store reports its writes to (keyed by the absolute path).
#include <compare>
#include <optional>
#include <string>

namespace rez::sync {

struct Provenance {
  std::string actor;  // "person", or "agent:" and a name
  std::optional<std::string> run;
  std::optional<std::string> work_order;

  static Provenance person() { return {"person", std::nullopt, std::nullopt}; }
  static Provenance agent(const std::string& name, std::optional<std::string> run = std::nullopt,
                          std::optional<std::string> work_order = std::nullopt) {
    return {"agent:" + name, std::move(run), std::move(work_order)};
  }
  // By actor, run, work order; an absent value before a present one.
  auto operator<=>(const Provenance&) const = default;
  bool operator==(const Provenance&) const = default;
};

namespace provenance_registry {
// Records the write (the map is emptied first once it holds 100,000 paths).
void record(const std::string& absolute_path, const Provenance& p);
std::optional<Provenance> lookup(const std::string& absolute_path);
}  // namespace provenance_registry

}  // namespace rez::sync
