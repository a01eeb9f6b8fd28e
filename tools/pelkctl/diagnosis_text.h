// A diagnosis as text: doctor's report, one line a check and a verdict, or the same as one JSON
// object; and the reason a failed write gives, from the first check that fails.
#ifndef PELKCTL_DIAGNOSIS_TEXT_H
#define PELKCTL_DIAGNOSIS_TEXT_H

#include "checks.h"

namespace pelkctl {

void print_diagnosis(const Diagnosis& diagnosis, bool json);

// "pelkctl: writing WHAT to PATH failed", with the reason when a check names one, and a second
// line pointing at the cause where it is known.
void print_write_failure(const char* what, const Diagnosis& diagnosis);

}  // namespace pelkctl

#endif  // PELKCTL_DIAGNOSIS_TEXT_H
