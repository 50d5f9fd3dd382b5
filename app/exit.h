// How the tool ends the program. Every fatal path ends in exit_program(), so
// tests and fuzz targets can observe the ending instead of the process dying:
// they install a handler that throws ProgramExit.
#pragma once

namespace tv {

struct ProgramExit {
    int status;
};

using ExitHandler = void (*)(int status);  // must not return

// Flushes standard output and ends the run with `status` (through the
// installed handler, std::exit by default). When output to standard output
// or standard error was lost, a status of 0 becomes 1 (see exit.cpp).
[[noreturn]] void exit_program(int status);

// Installs a handler; nullptr restores std::exit. Returns the previous one.
ExitHandler set_exit_handler(ExitHandler handler);

// A step of the ending that a module above this one hands over (interrupt:
// the SIGPIPE its outermost stretch held), run by exit_program after the
// backend has put back what it changed and before the handler; nullptr
// removes it.
using EndingStep = void (*)();
void set_ending_step(EndingStep step);

// A handler that throws ProgramExit{status}.
void throw_program_exit(int status);

}  // namespace tv
