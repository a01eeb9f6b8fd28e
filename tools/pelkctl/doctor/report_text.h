// A report as text: doctor's, one line a check and a verdict, or the same as one JSON object; and
// the reason a failed write gives, from the first check that fails.
#ifndef PELKCTL_DOCTOR_REPORT_TEXT_H
#define PELKCTL_DOCTOR_REPORT_TEXT_H

#include "report.h"

namespace pelkctl {

void print_report(const Report& report, bool json);

// "pelkctl: writing WHAT to PATH failed", with the reason when a check names one, and a second
// line with what to do.
void print_write_failure(const char* what, const Report& report);

// text as a JSON string: valid whatever bytes it holds. A byte that is not part of a whole UTF-8
// character is written as the character of its value (\u00XX), so nothing is lost.
void print_json_string(const char* text);

}  // namespace pelkctl

#endif  // PELKCTL_DOCTOR_REPORT_TEXT_H
