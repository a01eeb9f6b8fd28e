// doctor's report: one line a check, each with what was found and what to do. The checks fill it
// in (checks.h); it knows nothing of them.
#ifndef PELKCTL_DOCTOR_REPORT_H
#define PELKCTL_DOCTOR_REPORT_H

#include "address_kind.h"

namespace pelkctl {

enum class Result {
    kOk,
    kNote,  // neither right nor wrong: something to know, or a check that could not be made
    kWarn,  // differs from what the device kit makes, but doesn't stop a write
    kFail,  // a write fails on it
};

// What an earlier failure explains of a later check, which is then not checked rather than a
// second failure: a refused access, a lookup or a read that had no descriptor to use, or a store
// file the caller can't give to bluetooth.
enum Consequence : unsigned {
    kDenied = 1u << 0,
    kNoDescriptor = 1u << 1,
    kNoChown = 1u << 2,
};

struct Check {
    const char* name;   // AREA.NAME: partition, directory, caller, accounts, store or address
    unsigned explains;  // the Consequences its failure explains, from the table of checks
    Result result;
    // What a warn or FAIL found, as a word a script can act on: stable, and one to an action.
    const char* finding;
    // The system's error a write meets for this cause, or 0 where it meets none of its own.
    int error;
    char text[256];    // what was found
    char advice[256];  // what to do; empty when nothing is
};

constexpr int kMaxChecks = 40;

struct Report {
    int count = 0;
    Check checks[kMaxChecks];
    bool address_known = false;  // the store file could be read, or there is none
    AddressKind address = AddressKind::kNone;
};

// An ok or a note, and what was found; the finding, the advice and the error are cleared.
__attribute__((format(printf, 3, 4))) void found(Check* check, Result result, const char* fmt, ...);
// Something that differs from what the device kit makes, but stops no write.
__attribute__((format(printf, 3, 4))) void warn(Check* check, const char* finding, const char* fmt,
                                                ...);
// A failure whose cause is the system error err (0: none of its own).
__attribute__((format(printf, 4, 5))) void fail(Check* check, const char* finding, int err,
                                                const char* fmt, ...);
// A check that can't be made, and why: never a failure, since nothing wrong was seen.
__attribute__((format(printf, 2, 3))) void not_checked(Check* check, const char* fmt, ...);
// What to do about a check.
__attribute__((format(printf, 2, 3))) void advise(Check* check, const char* fmt, ...);

// A result as the text report names it: ok, note, warn or FAIL.
const char* result_word(Result result);

// The first check that fails, or null when none does.
const Check* first_failure(const Report& report);

// The first failure before this check that explains consequence, or null.
const Check* explained_by(const Report& before, Consequence consequence);

}  // namespace pelkctl

#endif  // PELKCTL_DOCTOR_REPORT_H
