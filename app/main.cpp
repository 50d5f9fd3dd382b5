/*
 * Selects the backend before the tool's main runs; a reported problem ends the run with status 1.
 */
#include <cstdio>

#include "app/exit.h"
#include "app/talvovpd.h"
#include "common/backend.h"

int main(int argc, char** argv) {
    if (auto problem = tv::select_backend()) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        tv::exit_program(1);
    }
    tv::talvovpd::main(argc, argv);
}
