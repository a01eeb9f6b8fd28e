/*
 * Fills one check at a time and finds the first failure in a report. found, fail and not_checked
 * each reset the check's result, error, text and advice before they format, so advise has to come
 * after them or its words are lost. What is formatted or copied then passes through
 * cut_at_character, because a cut at a byte count can split a character.
 */
#include "report.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace pelkctl {
namespace {

__attribute__((format(printf, 2, 0))) void format_into(char (&buf)[256], const char* fmt,
                                                       va_list args) {
    vsnprintf(buf, sizeof(buf), fmt, args);
    cut_at_character(buf, sizeof(buf) - 1);
}

void start(Check* check, Result result, int err) {
    check->result = result;
    check->error = err;
    // The name stays as it was set. Arguments for the new text must not point into this check's
    // own text or advice, which are emptied before the formatting.
    check->text[0] = '\0';
    check->advice[0] = '\0';
}

}  // namespace

void cut_at_character(char* text, size_t max) {
    size_t end = strnlen(text, max);
    // The last character's lead byte, and how long the sequence it starts is; invalid bytes are
    // left for the printer to escape.
    size_t lead = end;
    while (lead > 0 && end - lead < 4 &&
           (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
        --lead;
    }
    if (lead > 0) {
        unsigned char c = static_cast<unsigned char>(text[lead - 1]);
        size_t length = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // 0xC3 alone at the end, the first half of a two-byte character: end = 1, lead = 1, length
        // = 2, and 0 + 2 > 1, so the cut moves back to 0.
        if (c >= 0xC0 && c < 0xF8 && lead - 1 + length > end) {
            end = lead - 1;
        }
    }
    text[end] = '\0';
}

void copy_cut(char* dst, size_t size, const char* src) {
    // size must be at least 1, or size - 1 wraps.
    size_t length = strnlen(src, size - 1);
    memcpy(dst, src, length);
    dst[length] = '\0';
    cut_at_character(dst, size - 1);
}

void found(Check* check, Result result, const char* fmt, ...) {
    start(check, result, 0);
    va_list args;
    va_start(args, fmt);
    format_into(check->text, fmt, args);
    va_end(args);
}

void fail(Check* check, int err, const char* fmt, ...) {
    start(check, Result::kFail, err);
    va_list args;
    va_start(args, fmt);
    format_into(check->text, fmt, args);
    va_end(args);
}

void not_checked(Check* check, const char* fmt, ...) {
    start(check, Result::kNote, 0);
    // The prefix takes 13 bytes, which leaves 243 for the reason and its terminator.
    int n = snprintf(check->text, sizeof(check->text), "not checked: ");
    va_list args;
    va_start(args, fmt);
    vsnprintf(check->text + n, sizeof(check->text) - static_cast<size_t>(n), fmt, args);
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

}  // namespace pelkctl
