#pragma once
// The desktop program's library entry: the application context built on a
// thread of its own, then the window shell run with it on this thread.
namespace rez::desktop {

// Never returns: the process ends with the shell's exit status, or with
// 101 when the context or the shell could not be made (one line on
// standard error).
[[noreturn]] void run(int argc, char** argv);

}  // namespace rez::desktop
