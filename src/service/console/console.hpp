#pragma once
// The service's wait for a request to stop from its console: SIGINT
// (Ctrl-C), SIGQUIT (Ctrl-Break), SIGHUP (the console closed) and SIGTERM
// (shutdown). The signals are taken from the system's default handling only
// while the wait runs; before and after it they end the process at once.
#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace rez::console {

// The line written when signo wins ("[kivd] Ctrl-C", ...); empty for a
// signal that is not listened for.
std::string_view event_line(int signo);

// Registers the four listeners, waits for the first event, writes its line
// to standard error, releases every listener and completes. When the
// listeners cannot be registered it writes the fallback line and waits for
// SIGINT alone. Cancelling the wait releases the listeners.
boost::asio::awaitable<void> wait_console_event();

}  // namespace rez::console
