#include "report.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "text_cut.h"

namespace pelkctl {
namespace {

__attribute__((format(printf, 2, 0))) void format_into(char (&buf)[256], const char* fmt,
                                                       va_list args) {
    // A longer text is cut, and the cut moved back to a character's end: a report line is a line.
    (void)vsnprintf(buf, sizeof(buf), fmt, args);
    cut_at_character(buf, sizeof(buf) - 1);
}

void start(Check* check, Result result, const char* finding, int err) {
    check->result = result;
    check->finding = finding;
    check->error = err;
    check->text[0] = '\0';
    check->advice[0] = '\0';
}

}  // namespace

void found(Check* check, Result result, const char* fmt, ...) {
    start(check, result, nullptr, 0);
    va_list args;
    va_start(args, fmt);
    format_into(check->text, fmt, args);
    va_end(args);
}

void warn(Check* check, const char* finding, const char* fmt, ...) {
    start(check, Result::kWarn, finding, 0);
    va_list args;
    va_start(args, fmt);
    format_into(check->text, fmt, args);
    va_end(args);
}

void fail(Check* check, const char* finding, int err, const char* fmt, ...) {
    start(check, Result::kFail, finding, err);
    va_list args;
    va_start(args, fmt);
    format_into(check->text, fmt, args);
    va_end(args);
}

void not_checked(Check* check, const char* fmt, ...) {
    start(check, Result::kNote, nullptr, 0);
    int n = snprintf(check->text, sizeof(check->text), "not checked: ");
    va_list args;
    va_start(args, fmt);
    (void)vsnprintf(check->text + n, sizeof(check->text) - static_cast<size_t>(n), fmt, args);
    va_end(args);
    cut_at_character(check->text, sizeof(check->text) - 1);
}

void advise(Check* check, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format_into(check->advice, fmt, args);
    va_end(args);
}

const Check* first_failure(const Report& report) {
    for (int i = 0; i < report.count; ++i) {
        if (report.checks[i].result == Result::kFail) {
            return &report.checks[i];
        }
    }
    return nullptr;
}

const Check* explained_by(const Report& before, Consequence consequence) {
    for (int i = 0; i < before.count; ++i) {
        const Check& check = before.checks[i];
        if (check.result == Result::kFail && (check.explains & consequence) != 0) {
            return &check;
        }
    }
    return nullptr;
}

const char* result_word(Result result) {
    switch (result) {
        case Result::kOk:
            return "ok";
        case Result::kNote:
            return "note";
        case Result::kWarn:
            return "warn";
        case Result::kFail:
            break;
    }
    return "FAIL";
}

}  // namespace pelkctl
