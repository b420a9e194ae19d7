#pragma once
// The process-wide automation registry: the parts the automation rows make
// known by name. Two tables hold shared objects that tell their own name;
// the third holds values under a name the caller gives.
#include <any>
#include <memory>
#include <string>
#include <string_view>

namespace rez::automations {

class Named {
 public:
  virtual ~Named() = default;
  virtual std::string name() const = 0;
};

// Each insert replaces (and releases) what was registered under the name.
void register_first(std::shared_ptr<Named> object);
void register_second(std::shared_ptr<Named> object);
void register_named(std::string_view name, std::any value);

std::shared_ptr<Named> find_first(std::string_view name);
std::shared_ptr<Named> find_second(std::string_view name);
std::any find_named(std::string_view name);

}  // namespace rez::automations
