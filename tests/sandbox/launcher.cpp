// pelk-sandbox: runs one command inside the sandbox.
//   pelk-sandbox [--] COMMAND [ARG...]
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "sandbox.h"

int main(int argc, char** argv) {
    int first = 1;
    if (first < argc && strcmp(argv[first], "--") == 0) {
        ++first;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: pelk-sandbox [--] COMMAND [ARG...]\n");
        return 2;
    }
    sandbox::enter();
    execvp(argv[first], argv + first);
    fprintf(stderr, "pelk-sandbox: %s: %s\n", argv[first], strerror(errno));
    return 127;
}
