#include "local/machines/names.hpp"

#include <algorithm>

namespace rez::machines {

Result<std::string, api::CodedApiError> check_snapshot_name(std::string_view name) {
  const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
  if (name.empty() || name.size() > 64 || name.front() == '.' || !allowed)
    return std::unexpected(api::CodedApiError{
        400, "bad_request",
        std::string(name) + " is not a snapshot name (letters, digits, '-', '_' and '.', at most 64)", {}});
  return std::string(name);
}

std::string machine_label(const std::map<std::string, std::string>& labels) {
  const auto it = labels.find("user.rez.machine");
  return it == labels.end() ? std::string() : it->second;
}

}  // namespace rez::machines
