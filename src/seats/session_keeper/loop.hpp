#pragma once
// The "session-keeper" loop's body. Brings in Asio: include only where the
// loop is started.
#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace rez::session_keeper {
// Writes the journal of `folder` as the terminals change; with the journal
// off it says so once and waits for the service to stop.
boost::asio::awaitable<void> run(std::filesystem::path folder, std::filesystem::path root);
}  // namespace rez::session_keeper
