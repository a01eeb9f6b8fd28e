/*
 * Turns a finished diagnosis into text: the whole report on standard output, or the reason for one
 * failed write on standard error. Both entry points ask first_failure for the check that decides
 * the outcome, and take a null answer to mean that no check failed. The report then lists the
 * checks in their stored order with a verdict at the end, while the write failure uses that one
 * check alone. Nothing here runs a check or changes the diagnosis.
 */
#include "diagnosis_text.h"

#include <stdio.h>
#include <string.h>

#include "pelk.h"
#include "store_path.h"

namespace pelkctl {
namespace {

// kFail shares the return behind the switch with any value outside the enum, so an unknown result
// reads as a failure and not as a pass. print_json replaces the capitals with "fail".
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

void print_json_string(const char* text) {
    putchar('"');
    for (const char* p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            printf("\\%c", c);
        } else if (c < 0x20) {
            printf("\\u%04X", c);
        } else {
            putchar(c);
        }
    }
    putchar('"');
}

// What a failure names as its reason: the system's error where the check has one, else what the
// check found.
const char* reason(const Check& check) {
    // strerror may reuse its buffer, so the result has to be printed before another error is
    // looked up.
    return check.error != 0 ? strerror(check.error) : check.text;
}

void print_json(const Diagnosis& diagnosis, const Check* failure) {
    printf("{\"checks\":[");
    for (int i = 0; i < diagnosis.count; ++i) {
        const Check& check = diagnosis.checks[i];
        // Area and name go out unescaped, so they must hold no quote or backslash.
        printf("%s{\"check\":\"%s.%s\",\"result\":\"%s\",\"text\":", i == 0 ? "" : ",", check.area,
               check.name, check.result == Result::kFail ? "fail" : result_word(check.result));
        print_json_string(check.text);
        printf(",\"advice\":");
        if (check.advice[0] != '\0') {
            print_json_string(check.advice);
        } else {
            printf("null");
        }
        printf(",\"error\":");
        if (check.error != 0 && check.result == Result::kFail) {
            print_json_string(strerror(check.error));
        } else {
            printf("null");
        }
        putchar('}');
    }
    printf("],\"verdict\":\"%s\"}\n", failure == nullptr ? "ok" : "fail");
}

}  // namespace

void print_diagnosis(const Diagnosis& diagnosis, bool json) {
    const Check* failure = first_failure(diagnosis);
    if (json) {
        print_json(diagnosis, failure);
        return;
    }
    for (int i = 0; i < diagnosis.count; ++i) {
        const Check& check = diagnosis.checks[i];
        char key[48];
        snprintf(key, sizeof(key), "%s.%s", check.area, check.name);
        // The widths are minimums: a key longer than 26 characters pushes its text to the right
        // and is not cut.
        printf("%-5s %-26s %s\n", result_word(check.result), key, check.text);
        if (check.advice[0] != '\0' && check.result != Result::kOk) {
            printf("%-5s %-26s what to do: %s\n", "", "", check.advice);
        }
    }
    if (failure == nullptr) {
        printf("verdict: a write would succeed, as far as can be told without writing\n");
    } else {
        printf("verdict: a write would fail: %s.%s: %s\n", failure->area, failure->name,
               reason(*failure));
    }
}

void print_write_failure(const char* what, const Diagnosis& diagnosis) {
    const Check* failure = first_failure(diagnosis);
    if (failure == nullptr) {
        fprintf(stderr,
                "pelkctl: writing %s to %s failed\npelkctl: no cause found: run "
                "'pelkctl doctor'\n",
                what, kStorePath);
        return;
    }
    fprintf(stderr, "pelkctl: writing %s to %s failed: %s\n", what, kStorePath, reason(*failure));
    // A denial has several causes (owner, mode, label, the caller's user) that only the whole
    // report tells apart.
    if (failure->denied) {
        fprintf(stderr, "pelkctl: access denied: run 'pelkctl doctor'\n");
    } else if (failure->advice[0] != '\0') {
        fprintf(stderr, "pelkctl: %s\n", failure->advice);
    }
}

}  // namespace pelkctl
