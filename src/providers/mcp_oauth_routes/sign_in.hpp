#pragma once
// The sign-in's end: the provider sends the browser back with a code (or an
// error) and the state this service made; the code is exchanged once.
#include <optional>
#include <string>

namespace rez::mcp_oauth {

struct CallbackQuery {
  std::optional<std::string> state, code, error, error_description;
};
struct CallbackPage {
  bool ok = false;
  std::string title, message;
};
// Blocks for the token request.
CallbackPage finish_sign_in(const CallbackQuery& q);

// The page of the Google account that lists the apps with access to it.
inline constexpr std::string_view kGoogleAppsPage = "https://myaccount.google.com/connections";

}  // namespace rez::mcp_oauth
