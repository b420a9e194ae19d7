#include "terminals/pty/pty.hpp"

namespace rez::pty {

std::vector<TerminalInfo> list_terminals() { return {}; }

}  // namespace rez::pty
