/*
 * Takes the URL unnamed and returns at once, keeping nothing.
 */
#include "lib/setup/sign_in.hpp"

namespace rez::sign_in {

void handle_callback_url(const std::string&) {}

}  // namespace rez::sign_in
