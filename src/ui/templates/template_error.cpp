#include "ui/templates/template_error.hpp"

namespace rez::templates {

std::uint16_t status_of_sentence(std::string_view s) {
  if (s.find("no such") != std::string_view::npos) return 404;
  // A name taken, or a creation of the same id still running: conflicts.
  if (s.find("already") != std::string_view::npos || s.find("still being made") != std::string_view::npos) return 409;
  return 400;
}

}  // namespace rez::templates
