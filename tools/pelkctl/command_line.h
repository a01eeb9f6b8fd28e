// The command line: which command, its options and arguments, help and usage errors.
#ifndef PELKCTL_COMMAND_LINE_H
#define PELKCTL_COMMAND_LINE_H

namespace pelkctl {

// Runs the command line argv[1..argc) and returns the exit status. Every argument is checked
// before the library is called, so bad input never reaches the store file.
int run_command_line(int argc, char** argv);

}  // namespace pelkctl

#endif  // PELKCTL_COMMAND_LINE_H
