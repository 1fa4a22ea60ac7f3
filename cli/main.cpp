// Entry point of tessaron, the command-line program.
#include "cli/tessaron.h"

int main(int argc, char *argv[]) {
    return runTessaron(argc, argv, {});
}
