// doctor's checks of everything between the caller and a stored address, in the order a write
// needs them: the persist partition, the store's directory, the caller, the accounts, the store
// file and the address. Each is a small function from the facts gathered once (facts.h) to its
// line of the report (report.h). Nothing here writes or creates anything.
#ifndef PELKCTL_DOCTOR_CHECKS_H
#define PELKCTL_DOCTOR_CHECKS_H

#include <stdint.h>

#include "report.h"

namespace pelkctl {

// Runs every check into report. item is the item a write is about (1 to 3), or 0 for any of them.
void diagnose(int32_t item, Report* report);

}  // namespace pelkctl

#endif  // PELKCTL_DOCTOR_CHECKS_H
