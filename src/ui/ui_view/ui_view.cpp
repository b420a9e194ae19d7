#include "ui/ui_view/ui_view.hpp"

namespace rez::ui_view {

namespace {
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

bool valid_view_id(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  if (!lower_or_digit(id.front())) return false;
  for (char c : id)
    if (!lower_or_digit(c) && c != '_' && c != '-') return false;
  return true;
}

}  // namespace rez::ui_view
