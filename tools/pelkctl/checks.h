// The read-only checks of everything between the caller and a stored address, in the order a
// write needs them: the persist partition, the store's directory, the caller, the accounts, the
// store file and the address. Nothing here writes or creates anything.
#ifndef PELKCTL_CHECKS_H
#define PELKCTL_CHECKS_H

#include <stdint.h>

namespace pelkctl {

enum class Result {
    kOk,
    kNote,  // neither right nor wrong: something to know, or a check that doesn't apply here
    kWarn,  // differs from what the device kit makes, but doesn't stop a write
    kFail,  // a write fails on it
};

struct Check {
    const char* area;  // partition, directory, caller, accounts, store or address
    const char* name;
    Result result;
    // The system's error a write meets for this cause, or 0 where it meets none of its own.
    int error;
    // For a failure: the caller's access is denied. Several causes (owner, mode, label, user)
    // end in the same denial, and only the whole list tells them apart.
    bool denied;
    char text[200];    // what was found
    char advice[200];  // what to do; empty when nothing is
};

constexpr int kMaxChecks = 32;

struct Diagnosis {
    int count = 0;
    Check checks[kMaxChecks];
};

// Runs every check. item is the item a write is about (1 to 3), or 0 for any of them.
void diagnose(int32_t item, Diagnosis* diagnosis);

// The first check that fails, or null when none does.
const Check* first_failure(const Diagnosis& diagnosis);

}  // namespace pelkctl

#endif  // PELKCTL_CHECKS_H
