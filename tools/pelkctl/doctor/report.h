// doctor's report: one line a check, each with what was found and what to do. The checks fill it
// in (checks.h); it knows nothing of them.
#ifndef PELKCTL_DOCTOR_REPORT_H
#define PELKCTL_DOCTOR_REPORT_H

#include <stddef.h>

namespace pelkctl {

enum class Result {
    kOk,
    kNote,  // neither right nor wrong: something to know, or a check that could not be made
    kWarn,  // differs from what the device kit makes, but doesn't stop a write
    kFail,  // a write fails on it
};

struct Check {
    const char* name;  // AREA.NAME: partition, directory, caller, accounts, store or address
    Result result;
    // The system's error a write meets for this cause, or 0 where it meets none of its own.
    int error;
    char text[256];    // what was found
    char advice[256];  // what to do; empty when nothing is
};

constexpr int kMaxChecks = 40;

struct Report {
    int count = 0;
    Check checks[kMaxChecks];
    const char* address = nullptr;  // "fixed", "random", "none", or null when it can't be read
};

// The check's result and what was found; the advice and the error are cleared.
__attribute__((format(printf, 3, 4))) void found(Check* check, Result result, const char* fmt, ...);
// A failure whose cause is the system error err (0: none of its own).
__attribute__((format(printf, 3, 4))) void fail(Check* check, int err, const char* fmt, ...);
// A check that can't be made, and why: never a failure, since nothing wrong was seen.
__attribute__((format(printf, 2, 3))) void not_checked(Check* check, const char* fmt, ...);
// What to do about a check.
__attribute__((format(printf, 2, 3))) void advise(Check* check, const char* fmt, ...);

// Cuts text to at most max bytes, and never inside a UTF-8 character: what a check found may hold
// a label or a mount source of any bytes, and a character cut in half is no text at all.
void cut_at_character(char* text, size_t max);
// Copies src into dst (size bytes), cut so.
void copy_cut(char* dst, size_t size, const char* src);

// The first check that fails, or null when none does.
const Check* first_failure(const Report& report);

}  // namespace pelkctl

#endif  // PELKCTL_DOCTOR_REPORT_H
