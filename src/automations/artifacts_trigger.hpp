#pragma once
// The automation trigger kind "event:artifacts": automations that start
// when a project's artifacts change. Its state is one process-wide object,
// made on first use and kept until the process ends; the trigger registry
// holds it through the kind's object.
#include <memory>
#include <string>

#include "automations/registry.hpp"

namespace rez::artifacts_trigger {

inline constexpr const char* kKind = "event:artifacts";

// What the kind keeps between events.
struct State {};

// The process-wide state, made on first use.
const std::shared_ptr<State>& state();

// The kind as the trigger registry holds it: one more reference to the
// state, and the kind's name.
class Trigger final : public automations::Named {
 public:
  explicit Trigger(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::string name() const override { return kKind; }
  const std::shared_ptr<State>& shared_state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Registers the kind with the automations' trigger registry (start-up runs
// it once with the other built-in kinds; a second call replaces the first).
void register_kind();

}  // namespace rez::artifacts_trigger
