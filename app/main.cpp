#include "app/backend.h"
#include "app/talvovpd.h"

int main(int argc, char** argv) {
    tv::select_backend();
    tv::talvovpd::main(argc, argv);
}
