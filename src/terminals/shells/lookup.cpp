/*
 * Answers what a space's resolution asks about shells from one shared, read-only Inventory. The
 * lookup keeps the list it was given, so a later redetection does not change the answers of a
 * lookup already made.
 */
#include "terminals/shells/lookup.hpp"

#include "terminals/shell_pref/shell_pref.hpp"
#include "terminals/shells/shells.hpp"

namespace rez::shells {

namespace {

class DetectedLookup final : public spaces_resolve::ShellLookup {
 public:
  explicit DetectedLookup(std::shared_ptr<const shell_pref::Inventory> machine) : machine_(std::move(machine)) {}
  std::string os() const override { return std::string(shell_pref::current_os()); }
  std::optional<std::string> shell_name(std::string_view id) const override {
    // A null list is allowed and behaves like a machine without shells.
    if (!machine_) return std::nullopt;
    const shell_pref::Shell* s = find(*machine_, id);
    if (!s) return std::nullopt;
    return s->label;
  }
  std::optional<std::string> default_shell() const override {
    return machine_ ? machine_->auto_id : std::nullopt;
  }
  std::string missing_reason(std::string_view id) const override {
    // One arm is a temporary, so the conditional yields a temporary Inventory in both cases,
    // copied from the list when there is one. It lives until the call has returned its own string.
    return shell_pref::not_installed_reason(id, machine_ ? *machine_ : shell_pref::Inventory{});
  }

 private:
  std::shared_ptr<const shell_pref::Inventory> machine_;
};

}  // namespace

std::unique_ptr<spaces_resolve::ShellLookup> lookup_over(std::shared_ptr<const shell_pref::Inventory> machine) {
  return std::make_unique<DetectedLookup>(std::move(machine));
}

std::unique_ptr<spaces_resolve::ShellLookup> detected_lookup() { return lookup_over(detected()); }

}  // namespace rez::shells
