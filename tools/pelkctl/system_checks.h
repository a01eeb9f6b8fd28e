// doctor's checks of what lies between the caller and the store file: the persist partition, the
// store's directory, the caller itself and the bluetooth accounts.
#ifndef PELKCTL_SYSTEM_CHECKS_H
#define PELKCTL_SYSTEM_CHECKS_H

#include <stddef.h>

#include "check_report.h"

namespace pelkctl {

void check_partition(Diagnosis* d, Facts* facts);
void check_directory(Diagnosis* d, Facts* facts);
void check_caller(Diagnosis* d, const Facts& facts);
// The caller's file-size limit against needed, the largest table a write could make.
void check_size_limit(Diagnosis* d, size_t needed);
// The bluetooth user, or with group the group, looked up as the library does.
void check_account(Diagnosis* d, bool group, Facts* facts);

}  // namespace pelkctl

#endif  // PELKCTL_SYSTEM_CHECKS_H
