// The set id and component name rules.
#include "ui/project_components/components.hpp"

namespace rez::project_components {

namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Outcome<void> check_set_id(std::string_view id) {
  if (id == "sets" || id == "scaffold" || id == "project")
    return std::unexpected(bad_request("'" + std::string(id) +
                           "' is kept (the project's own components are 'project'; 'sets' and 'scaffold' are the "
                           "library's own words)"));
  bool ok = !id.empty() && id.size() <= 31 && id.front() >= 'a' && id.front() <= 'z' && id.back() != '-';
  for (char c : id) ok = ok && (lower_or_digit(c) || c == '-');
  if (!ok)
    return std::unexpected(bad_request("'" + std::string(id) +
                           "' is not a set id: use lowercase letters, digits and '-', starting with a letter (at "
                           "most 31 characters)"));
  return {};
}

Outcome<void> check_component_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 40 && name.front() >= 'A' && name.front() <= 'Z';
  for (char c : name) ok = ok && (ascii_letter(c) || (c >= '0' && c <= '9'));
  if (!ok)
    return std::unexpected(bad_request("'" + std::string(name) +
                           "' is not a component name: use letters and digits, starting with a capital (for example "
                           "'PriceTag')"));
  return {};
}

}  // namespace rez::project_components
