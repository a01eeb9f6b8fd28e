// pelkctl: provisions and inspects the Bluetooth settings store on a device, through libpelk.
#include <signal.h>
#include <stdio.h>

#include "command_line.h"
#include "commands.h"

int main(int argc, char** argv) {
    // A reader that went away (a script's pipe closed early) must not end the tool with SIGPIPE
    // after a write: the write then fails with EPIPE and the tool exits with its documented
    // status, on standard error, instead of 141 and silence that a script takes for not done.
    // signal fails only for a number that is no signal.
    (void)signal(SIGPIPE, SIG_IGN);
    // Likewise for standard output on a file past the caller's file-size limit: the write fails
    // with EFBIG instead of SIGXFSZ ending the tool with status 153. The library checks the limit
    // itself before it writes, so this changes nothing for the store.
    (void)signal(SIGXFSZ, SIG_IGN);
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
