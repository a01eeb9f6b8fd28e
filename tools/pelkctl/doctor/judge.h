// doctor's judging: a pure function from the gathered facts (facts.h) to a report (report.h), one
// line a check, in the order a write needs them. Nothing here reads the system, so that any setup
// can be judged from facts written by hand; gathering and judging together are diagnose.
#ifndef PELKCTL_DOCTOR_JUDGE_H
#define PELKCTL_DOCTOR_JUDGE_H

#include <stdint.h>
#include <sys/types.h>

#include "facts.h"
#include "report.h"

namespace pelkctl {

// Whom the report speaks for: the caller itself, or another account judged from the same facts
// by its ids and the modes alone (its capabilities, limits and the kernel's own answers are the
// caller's, not its).
enum class AsKind {
    kCaller,
    kBluetooth,  // the store's owner, as the HAL runs: user and group bluetooth, nothing more
    kUid,        // a user id, in the group of the same number, as Android's accounts are
};

struct As {
    AsKind kind = AsKind::kCaller;
    uid_t uid = 0;  // for kUid
};

// item is the item a write is about (1 to 3), or 0 for any of them.
void judge(const Facts& facts, int32_t item, const As& as, Report* report);

// Gathers the facts and judges them.
void diagnose(int32_t item, const As& as, Report* report);

}  // namespace pelkctl

#endif  // PELKCTL_DOCTOR_JUDGE_H
