// pelkctl: provisions and inspects the Bluetooth settings store on a device, through libpelk.
#include <stdio.h>

#include "command_line.h"
#include "commands.h"

int main(int argc, char** argv) {
    int status = pelkctl::run_command_line(argc, argv);
    // A script that reads the value must not be told success when the value never reached it.
    // A write that succeeded has said so already, with its own status.
    if (status != pelkctl::kExitWrittenNotShown && (fflush(stdout) != 0 || ferror(stdout) != 0)) {
        fprintf(stderr, "pelkctl: can't write standard output\n");
        if (status == pelkctl::kExitOk) {
            status = pelkctl::kExitFailure;
        }
    }
    return status;
}
