#pragma once
// The module's refusal of a sentence: 404 when it names something missing,
// else 400, as {"error": sentence}.
#include <string>

#include "control/errors/errors.hpp"

namespace rez::repo_setup {

api::Failure by_text(std::string text);

}  // namespace rez::repo_setup
