// pelk-sandbox: runs one command inside the sandbox.
//   pelk-sandbox [--] COMMAND [ARG...]
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "sandbox.h"

namespace {

// Parses the arguments, moves this process into the sandbox and then replaces it with the command,
// which thus inherits the private mounts and hands its own exit status straight to the caller.
constexpr char kUsage[] = "usage: pelk-sandbox [--] COMMAND [ARG...]\n";

void print_help() {
    printf(
        "%s\n"
        "Runs COMMAND (as root, as the launcher runs) in a sandbox of its own: a private mount\n"
        "namespace with an empty persist partition (%s, a small tmpfs)\n"
        "holding the store's directory, and a user and a group bluetooth (%u:%u) over\n"
        "/etc/passwd and /etc/group. Each run starts empty, and nothing of it reaches the host.\n"
        "\n"
        "To run a command as bluetooth inside it, use runuser with an installed pelkctl: a build\n"
        "tree below /root can't be reached by that user.\n"
        "  pelk-sandbox sh -c 'runuser -u bluetooth -- PREFIX/bin/pelkctl doctor'\n",
        kUsage, sandbox::kPersistDir, sandbox::kBluetoothUid, sandbox::kBluetoothGid);
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (first < argc && (strcmp(argv[first], "--help") == 0 || strcmp(argv[first], "-h") == 0)) {
        print_help();
        return 0;
    }
    if (first < argc && strcmp(argv[first], "--") == 0) {
        ++first;
    }
    if (first >= argc) {
        fputs(kUsage, stderr);
        return 2;
    }
    // Exits with 125 by itself on failure, so the command never starts outside the sandbox.
    sandbox::enter();
    // With "-- ls -l", first is 2 and the command gets ls, -l and the null that ends argv. execvp
    // returns only on failure.
    execvp(argv[first], argv + first);
    fprintf(stderr, "pelk-sandbox: %s: %s\n", argv[first], strerror(errno));
    // Every exec failure ends here, not just a missing program.
    return 127;
}
