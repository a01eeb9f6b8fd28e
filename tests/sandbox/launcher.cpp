// pelk-sandbox: runs one command inside the sandbox.
//   pelk-sandbox [--persist FS] [--] COMMAND [ARG...]
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "sandbox.h"

namespace {

constexpr char kUsage[] = "usage: pelk-sandbox [--persist FS] [--] COMMAND [ARG...]\n";

void print_help() {
    printf(
        "%s\n"
        "Runs COMMAND (as root, as the launcher runs) in a sandbox of its own: a private mount\n"
        "namespace with an empty persist partition (%s, a small tmpfs)\n"
        "holding the store's directory, and a user and a group bluetooth (%u:%u) over\n"
        "/etc/passwd and /etc/group. Each run starts empty, and nothing of it reaches the host.\n"
        "\n"
        "--persist FS puts the partition on FS instead (it sets %s=FS):\n",
        kUsage, sandbox::kPersistDir, sandbox::kBluetoothUid, sandbox::kBluetoothGid,
        sandbox::kPersistVariable);
    for (const sandbox::PersistFileSystem& fs : sandbox::kPersistFileSystems) {
        // A null mkfs marks the tmpfs entry, which sandbox::enter() mounts directly, so there is
        // no image size, tool or package to print for it.
        if (fs.mkfs == nullptr) {
            printf("  %-6s the default\n", fs.name);
        } else {
            printf("  %-6s a fresh %u MiB image on a loop device, made by %s (Debian's %s)\n",
                   fs.name, fs.image_mib, fs.mkfs, fs.package);
        }
    }
    printf(
        "The image is held in memory and the loop device detaches itself when the sandbox ends.\n"
        "A file system this kernel lacks, or whose mkfs is missing, stops the launcher (status\n"
        "125) with what to install.\n"
        "\n"
        "To run a command as bluetooth inside it, use runuser with an installed pelkctl: a build\n"
        "tree below /root can't be reached by that user.\n"
        "  pelk-sandbox sh -c 'runuser -u bluetooth -- PREFIX/bin/pelkctl doctor'\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Index of the first argument not yet consumed. For "--persist ext4 -- sh -c x" it goes from 1
    // to 3, then to 4, where sh stands.
    int first = 1;
    if (first < argc && (strcmp(argv[first], "--help") == 0 || strcmp(argv[first], "-h") == 0)) {
        print_help();
        return 0;
    }
    // The name isn't checked here: enter() looks it up and exits with 125 if it is unknown. An
    // empty name counts as unset and gives the default.
    if (first < argc && strcmp(argv[first], "--persist") == 0) {
        if (first + 1 >= argc) {
            fputs(kUsage, stderr);
            return 2;
        }
        // Set in the environment, so that a test binary run as COMMAND enters the same.
        setenv(sandbox::kPersistVariable, argv[first + 1], 1);
        first += 2;
    }
    // Ends the options, so that a COMMAND spelled like one of them can still be run.
    if (first < argc && strcmp(argv[first], "--") == 0) {
        ++first;
    }
    if (first >= argc) {
        fputs(kUsage, stderr);
        return 2;
    }
    // Returns only once the sandbox is set up; a failure exits with 125. It must come before the
    // exec, which keeps the mount namespace and the environment for COMMAND.
    sandbox::enter();
    // On success this never returns, and the exit status is COMMAND's own.
    execvp(argv[first], argv + first);
    fprintf(stderr, "pelk-sandbox: %s: %s\n", argv[first], strerror(errno));
    return 127;
}
