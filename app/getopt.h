// The tool's own option parser. Options begin with '-' or '/'; in the option
// string a letter followed by ':' takes a required argument, one followed by
// '*' an optional argument. An argument never begins with '-' or '/'.
#pragma once

namespace tv::getopt {

extern int optind;          // index of the next element of argv (starts at 1)
extern const char* optarg;  // argument of the option just returned, or null
extern int optopt;          // the option character just read

// Next option letter, '?' on any error, -1 when the options end.
int getopt(int argc, char* const* argv, const char* options);

// Restores the parser to its start state.
void reset_state();

}  // namespace tv::getopt
