/*
 * Turns pelkctl's arguments into one call on the store and returns the exit status.
 * run_command_line answers --help and --version itself and otherwise looks the first argument up
 * in kCommands. run_command then checks the options and the number of arguments against that
 * command's row, fills an Args and calls the row's run function. The run functions check what the
 * values mean and pass them to the functions that do the work. Wrong usage found at any of these
 * steps ends in a message on stderr and kExitUsage, before those functions are called.
 */
#include "command_line.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "commands.h"
#include "pelk.h"
#include "store_path.h"
#include "value_text.h"

namespace pelkctl {
namespace {

// One bit each, so that the options a command takes and the options it was given each fit in one
// unsigned and can be compared with a mask.
enum Option : unsigned {
    kJson = 1u << 0,
    kRandom = 1u << 1,
    kForce = 1u << 2,
    kAs = 1u << 3,  // takes the next argument as its value
};

struct OptionName {
    const char* name;
    unsigned bit;
};

constexpr OptionName kOptionNames[] = {
    {"--json", kJson},
    {"--random", kRandom},
    {"--force", kForce},
    {"--as", kAs},
};

// Sizes both Args::values and Command::arg_names, so a command with a third argument needs it
// raised.
constexpr int kMaxArgs = 2;

// One command's options, as bits, and its other arguments in the order given.
struct Args {
    // Holds only bits the command's row allows, since run_command refuses the others; a run
    // function need not look for options that aren't its own.
    unsigned options = 0;
    const char* values[kMaxArgs] = {};
    // Null when --as was not given. Like values, it points into argv and is not copied.
    const char* as = nullptr;  // --as's value
};

struct Command {
    const char* name;
    const char* usage;  // what follows "usage: pelkctl "
    const char* summary;
    const char* help;                 // the rest of its --help
    unsigned options;                 // the options it takes
    const char* arg_names[kMaxArgs];  // its arguments, all required; null past the last
    // Called only once all the required arguments are there, so it may use values up to that
    // number without a null check. It gets its own row so that usage_error can print the right
    // usage line.
    int (*run)(const Command& command, const Args& args);
};

// Returns the exit status so that a caller can report and leave in one statement. The attribute
// makes the compiler check the arguments against fmt.
__attribute__((format(printf, 2, 3))) int usage_error(const Command& command, const char* fmt,
                                                      ...) {
    fputs("pelkctl: ", stderr);
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
    fprintf(stderr, "\nusage: pelkctl %s\n", command.usage);
    return kExitUsage;
}

int run_show(const Command&, const Args& args) {
    return show_store((args.options & kJson) != 0);
}

int run_get(const Command& command, const Args& args) {
    const char* item = args.values[0];
    // The address is asked for by name only: "1" falls through to the unknown item message.
    if (strcmp(item, "addr") == 0) {
        return get_item(1, (args.options & kJson) != 0);
    }
    if (strcmp(item, "2") == 0 || strcmp(item, "3") == 0) {
        // item is exactly "2" or "3" here, so the subtraction gives the item number: '3' - '0' is
        // 3.
        return get_item(item[0] - '0', (args.options & kJson) != 0);
    }
    return usage_error(command, "unknown item '%s': expected addr, 2 or 3", item);
}

// The name of what makes addr unfit to be fixed as a device's own, or null.
const char* unfit_fixed_address(const uint8_t (&addr)[kAddrSize]) {
    if (address_is_all(addr, 0x00)) {
        return "all zeros";
    }
    if (address_is_all(addr, 0xFF)) {
        return "all FF";
    }
    return nullptr;
}

int run_set_addr(const Command& command, const Args& args) {
    uint8_t addr[kAddrSize];
    if (!parse_address(args.values[0], addr)) {
        return usage_error(command,
                           "'%s' is not an address: six hex pairs joined by ':', such as "
                           "00:11:22:33:44:55",
                           args.values[0]);
    }
    bool random = (args.options & kRandom) != 0;
    // A fixed address is final, so a placeholder written by mistake would be too.
    const char* unfit =
        random || (args.options & kForce) != 0 ? nullptr : unfit_fixed_address(addr);
    // Only a fixed address without --force can get here with a reason set, so 00:00:00:00:00:00 is
    // refused alone but stored with --random.
    if (unfit != nullptr) {
        char text[kAddrTextSize];
        format_address(addr, text);
        fprintf(stderr,
                "pelkctl: refusing to fix %s: an address of %s can't be a device's own, and a "
                "fixed address can never be changed (--random stores it as a random address, "
                "--force fixes it anyway)\n",
                text, unfit);
        return kExitUsage;
    }
    return set_address(addr, random);
}

int run_set(const Command& command, const Args& args) {
    const char* item = args.values[0];
    // Both names of the address are caught before the general check, so that the user is sent to
    // set-addr, where fixed or random is chosen, and not told that the item is unknown.
    if (strcmp(item, "addr") == 0 || strcmp(item, "1") == 0) {
        return usage_error(command, "item '%s' is the device address: use set-addr", item);
    }
    if (strcmp(item, "2") != 0 && strcmp(item, "3") != 0) {
        return usage_error(command, "unknown item '%s': expected 2 or 3", item);
    }
    uint8_t value = 0;
    // The first two cases return; text that isn't a number breaks out to the message after the
    // switch. With no default, a compiler that warns about unhandled enumerators can point out a
    // new one.
    switch (parse_byte(args.values[1], &value)) {
        case ByteText::kOk:
            return set_byte_item(item[0] - '0', value);
        case ByteText::kOutOfRange:
            return usage_error(command, "value '%s' is out of range: 0 to 255, or 0x00 to 0xFF",
                               args.values[1]);
        case ByteText::kNotANumber:
            break;
    }
    return usage_error(command,
                       "value '%s' is not a number: decimal 0 to 255 without leading zeros, or "
                       "0x00 to 0xFF",
                       args.values[1]);
}

int run_doctor(const Command& command, const Args& args) {
    // Without --as it is passed on as constructed.
    As as;
    if (args.as != nullptr && strcmp(args.as, "bluetooth") == 0) {
        as.kind = AsKind::kBluetooth;
    } else if (args.as != nullptr) {
        unsigned long long uid = 0;
        size_t length = strlen(args.as);
        // Ten digits are enough for the largest 32-bit id, 4294967295, and the largest ten-digit
        // number fits easily in uid, so the loop can't overflow. strspn refuses signs and spaces,
        // and the last test refuses leading zeros: "0" is root's id, but "007" is no account.
        bool digits = length > 0 && length <= 10 && strspn(args.as, "0123456789") == length &&
                      (args.as[0] != '0' || length == 1);
        // Reads from the left: "1002" goes through 1, 10, 100 and 1002. With digits false the loop
        // doesn't run, and uid stays 0 until the check below refuses the text.
        for (size_t i = 0; digits && i < length; ++i) {
            uid = uid * 10 + static_cast<unsigned>(args.as[i] - '0');
        }
        // (uid_t)-1 is no id: chown and setuid take it as "unchanged".
        if (!digits || uid >= 0xFFFFFFFFull) {
            return usage_error(command, "unknown account '%s': expected bluetooth or a user id",
                               args.as);
        }
        as.kind = AsKind::kUid;
        as.uid = static_cast<uid_t>(uid);
    }
    return doctor((args.options & kJson) != 0, as);
}

// The order here is the order of the help listing. The usage, help, option bits and argument names
// of a row are separate entries that nothing compares, so a change to one must be made in the
// others by hand. A row with 0 for its options refuses every option but --help and -h.
const Command kCommands[] = {
    {"show",
     "show [--json]",
     "every stored item in file order, and the address kind",
     "Lists every record in the store file, in file order: its item number, whether it is\n"
     "locked, its length and its value (item 1 as an address, items 2 and 3 in decimal and\n"
     "hex, anything else as its raw bytes). The last line says whether the stored address is\n"
     "fixed, random, or none stored.\n"
     "\n"
     "  --json   one JSON object instead:\n"
     "           {\"records\":[{\"item\":N,\"locked\":BOOL,\"length\":N,\"bytes\":\"HEX\","
     "\"value\":...}],\n"
     "            \"address\":\"fixed\"|\"random\"|\"none\"}\n",
     kJson,
     {nullptr, nullptr},
     run_show},
    {"get",
     "get [--json] addr|2|3",
     "one item's value alone, for scripts",
     "Prints one item's value alone: the address as XX:XX:XX:XX:XX:XX, items 2 and 3 in\n"
     "decimal.\n"
     "\n"
     "  --json   one JSON object instead: {\"item\":N,\"value\":...}, and for addr also\n"
     "           \"address\":\"fixed\"|\"random\"\n",
     kJson,
     {"ITEM", nullptr},
     run_get},
    {"set-addr",
     "set-addr [--random] [--force] XX:XX:XX:XX:XX:XX",
     "store the device address, fixed for good or random",
     "Stores the device address (item 1): six hex pairs, the first pair stored first.\n"
     "\n"
     "Without --random the address is fixed: it is locked for good, and no later write through\n"
     "the library changes it. An all-zero or all-FF address is refused unless --force is given.\n"
     "With --random it is random: a later set-addr replaces it, and one without --random fixes\n"
     "it.\n"
     "\n"
     "  --random   store it as a random, replaceable address\n"
     "  --force    fix an all-zero or all-FF address anyway\n",
     kRandom | kForce,
     {"ADDRESS", nullptr},
     run_set_addr},
    {"set",
     "set 2|3 VALUE",
     "store a one-byte item, 0 to 255 or 0x00 to 0xFF",
     "Stores one-byte item 2 or 3. VALUE is 0 to 255 in decimal (without leading zeros), or\n"
     "0x00 to 0xFF in hex.\n",
     0,
     {"ITEM", "VALUE"},
     run_set},
    {"doctor",
     "doctor [--json] [--as bluetooth|UID]",
     "check, without writing, all a write needs",
     "Checks, in the order a write needs them and without writing or creating anything: the\n"
     "persist partition (mounted, read-write, free space and inodes), the store's directory\n"
     "(there, its owner, mode, flags and SELinux label against what pelk.rc and the policy\n"
     "make), the caller (its ids, access to the directory, CAP_CHOWN, SELinux context,\n"
     "file-size limit), the bluetooth user and group, the store file (its kind, owner, mode,\n"
     "flags, label and records as the library reads them) and the address. One line a check,\n"
     "ok, note, warn or FAIL, with what to do (a check that can't be made says why: not\n"
     "checked), then a verdict. Exit status 0 when a write would succeed as far as can be\n"
     "told without writing, 1 when a check fails.\n"
     "\n"
     "  --as bluetooth|UID\n"
     "           judge for that account rather than the caller, from the same facts: by its\n"
     "           ids and the modes alone (UID in the group of the same number, neither with\n"
     "           other groups nor capabilities); the caller's own limits and context are not\n"
     "           checked\n"
     "  --json   one JSON object instead:\n"
     "           "
     "{\"checks\":[{\"check\":\"AREA.NAME\",\"result\":\"ok\"|\"note\"|\"warn\"|\"fail\",\n"
     "             \"finding\":\"WORD\"|null,\"text\":\"...\",\"advice\":\"...\"|null,\n"
     "             \"error\":\"...\"|null,\"errno\":\"ENAME\"|null}],\n"
     "            \"verdict\":\"ok\"|\"fail\",\"cause\":\"AREA.NAME\"|null,\n"
     "            \"address\":\"fixed\"|\"random\"|\"none\"|null}\n",
     kJson | kAs,
     {nullptr, nullptr},
     run_doctor},
};

constexpr char kToolUsage[] = "usage: pelkctl COMMAND [OPTION...] [ARG...]\n";

bool is_help(const char* arg) {
    return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
}

void print_tool_help() {
    fputs(kToolUsage, stdout);
    printf("\nProvisions and inspects the Bluetooth settings store %s.\n\ncommands:\n", kStorePath);
    // The column is measured on the usage alone: "show [--json]" is 13 characters and is padded to
    // 36, while doctor's usage is exactly 36 and so already goes on a line of its own.
    constexpr int kUsageColumn = 36;
    for (const Command& command : kCommands) {
        // A usage too long for its column gets the summary on a line of its own.
        if (static_cast<int>(strlen(command.usage)) < kUsageColumn) {
            printf("  %-*s %s\n", kUsageColumn, command.usage, command.summary);
        } else {
            // The empty string padded to the column's width indents the summary to where the
            // others start.
            printf("  %s\n  %-*s %s\n", command.usage, kUsageColumn, "", command.summary);
        }
    }
    printf("\n  %-*s %s\n  %-*s %s\n", kUsageColumn, "pelkctl COMMAND --help",
           "help on one command", kUsageColumn, "pelkctl --version", "the version");
    printf(
        "\nexit status: 0 success, 1 failure, 2 usage error or refused input, 3 item locked,\n"
        "4 written but its message could not be printed, 5 the write failed but what it tried is\n"
        "in the store (it may not survive a power cut)\n");
}

// For errors met before a command is known, when there is no row whose usage could be shown;
// usage_error serves the rest.
int tool_usage_error(const char* what, const char* arg) {
    fprintf(stderr, "pelkctl: %s '%s'\n%srun 'pelkctl --help' for the commands\n", what, arg,
            kToolUsage);
    return kExitUsage;
}

// A dash and a letter, or two dashes, start an option; a value such as -1 is refused as a value,
// with the reason, rather than as an option.
bool is_option(const char* arg) {
    // Reading arg[1] is within bounds, as a lone "-" has its terminator there. That "-" and an
    // empty argument both give '\0' and count as values, and so does "-1", while "-x" is an
    // option.
    char c = arg[0] == '-' ? arg[1] : '\0';
    return c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Names must match whole, so "--js" and "--json=1" both give 0, which run_command reports as an
// unknown option.
unsigned option_bit(const char* arg) {
    for (const OptionName& option : kOptionNames) {
        if (strcmp(arg, option.name) == 0) {
            return option.bit;
        }
    }
    return 0;
}

// Counting stops at the first null, so a row's names must be filled from the front without a gap.
int arg_count(const Command& command) {
    int count = 0;
    while (count < kMaxArgs && command.arg_names[count] != nullptr) {
        ++count;
    }
    return count;
}

constexpr char kEndOfOptions[] = "--";

// argv holds what follows the command's name. --help anywhere before "--" asks for help and
// nothing else; after "--" every argument is a value, even one that starts with '-'.
int run_command(const Command& command, int argc, char** argv) {
    // A pass of its own before any parsing, so that "set --help" prints help and does not complain
    // of a missing ITEM, and a wrong option before --help does no harm.
    for (int i = 0; i < argc && strcmp(argv[i], kEndOfOptions) != 0; ++i) {
        if (is_help(argv[i])) {
            printf("usage: pelkctl %s\n\n%s", command.usage, command.help);
            return kExitOk;
        }
    }
    Args args;
    int wanted = arg_count(command);
    int count = 0;
    bool options_ended = false;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        // Has to come before is_option, which would take "--" for an option. Only the first one is
        // dropped: a second "--" is kept as a value.
        if (!options_ended && strcmp(arg, kEndOfOptions) == 0) {
            options_ended = true;
        } else if (!options_ended && is_option(arg)) {
            // The mask makes an option of another command look like one that doesn't exist: "set
            // --json 2 5" stops with an unknown option.
            unsigned bit = option_bit(arg) & command.options;
            if (bit == 0) {
                return usage_error(command, "unknown option '%s' for %s", arg, command.name);
            }
            if (bit == kAs) {
                // The account must be an argument of its own, and the test keeps the read below
                // from running past the end.
                if (i + 1 == argc) {
                    return usage_error(command, "missing ACCOUNT after %s", arg);
                }
                // Takes the next argument whatever it looks like and steps over it: in "--as
                // --json" the account is "--json", which run_doctor then refuses. If --as is
                // repeated, the last account counts.
                args.as = argv[++i];
            }
            args.options |= bit;
        } else if (count == wanted) {
            return usage_error(command, "unexpected argument '%s'", arg);
        } else {
            // The branch above has stopped count at wanted, which is at most kMaxArgs, so this
            // can't write past values.
            args.values[count++] = arg;
        }
    }
    if (count < wanted) {
        // count is the index of the first argument not given: "set 2" leaves it at 1 and reports
        // VALUE as missing.
        return usage_error(command, "missing %s", command.arg_names[count]);
    }
    return command.run(command, args);
}

}  // namespace

int run_command_line(int argc, char** argv) {
    // Also covers an argc of 0, so argv[1] below is there to read.
    if (argc < 2) {
        fprintf(stderr, "pelkctl: missing command\n%srun 'pelkctl --help' for the commands\n",
                kToolUsage);
        return kExitUsage;
    }
    const char* first = argv[1];
    bool help = is_help(first);
    if (help || strcmp(first, "--version") == 0) {
        // Both must stand alone: "pelkctl --help show" is refused, and help on one command is
        // asked for after its name.
        if (argc > 2) {
            return tool_usage_error("unexpected argument", argv[2]);
        }
        if (help) {
            print_tool_help();
        } else {
            printf("pelkctl %s\n", PELKCTL_VERSION);
        }
        return kExitOk;
    }
    for (const Command& command : kCommands) {
        if (strcmp(first, command.name) == 0) {
            // Drops the program's name and the command's, so that argv starts at the first option
            // or value.
            return run_command(command, argc - 2, argv + 2);
        }
    }
    // Either way the command line is refused; the leading dash only chooses the wording, and here
    // "-1" is called an option too.
    return tool_usage_error(first[0] == '-' ? "unknown option" : "unknown command", first);
}

}  // namespace pelkctl
