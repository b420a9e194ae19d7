#pragma once
// The desktop sign-in's entry for callback URLs of the program's URL scheme.
#include <string>

namespace rez::sign_in {

// Takes one callback URL ("app.mossgate.rez://auth/callback?..."). The
// sign-in exchange is not built yet: the URL is dropped.
void handle_callback_url(const std::string& url);

}  // namespace rez::sign_in
