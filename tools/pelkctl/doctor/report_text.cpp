#include "report_text.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "store_path.h"

namespace pelkctl {
namespace {

// The symbolic names of the errors a write meets, for scripts: the text of strerror differs
// between C libraries and languages.
const char* error_name(int err) {
    struct Name {
        int value;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {EPERM, "EPERM"},
        {ENOENT, "ENOENT"},
        {EIO, "EIO"},
        {EBADF, "EBADF"},
        {ENOMEM, "ENOMEM"},
        {EACCES, "EACCES"},
        {EFAULT, "EFAULT"},
        {EBUSY, "EBUSY"},
        {EEXIST, "EEXIST"},
        {EXDEV, "EXDEV"},
        {ENOTDIR, "ENOTDIR"},
        {EISDIR, "EISDIR"},
        {EINVAL, "EINVAL"},
        {ENFILE, "ENFILE"},
        {EMFILE, "EMFILE"},
        {ETXTBSY, "ETXTBSY"},
        {EFBIG, "EFBIG"},
        {ENOSPC, "ENOSPC"},
        {EROFS, "EROFS"},
        {EMLINK, "EMLINK"},
        {ERANGE, "ERANGE"},
        {ELOOP, "ELOOP"},
        {ENAMETOOLONG, "ENAMETOOLONG"},
        {ENOSYS, "ENOSYS"},
        {ENOTSUP, "ENOTSUP"},
        {EDQUOT, "EDQUOT"},
        {ENXIO, "ENXIO"},
        {ENODEV, "ENODEV"},
        {EAGAIN, "EAGAIN"},
        {EINTR, "EINTR"},
        {ENOTTY, "ENOTTY"},
    };
    for (const Name& n : kNames) {
        if (n.value == err) {
            return n.name;
        }
    }
    // An error missing from the table shows as a null errno in the JSON, beside its strerror text.
    return nullptr;
}

// The length of the whole, valid UTF-8 character at p (shortest form, no surrogates, at most
// U+10FFFF), or 0 when the bytes there are not one.
size_t utf8_length(const unsigned char* p) {
    unsigned char c = p[0];
    size_t length;
    unsigned min;
    unsigned code;
    // 0xC0 and 0xC1 could only start a two-byte form of an ASCII character, and 0xF5 upwards would
    // pass U+10FFFF, so none of them counts as a lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        min = 0x80;
        code = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        min = 0x800;
        code = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        min = 0x10000;
        code = c & 0x07u;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        // The string's terminator is no continuation byte either, so a character cut short by the
        // end of the string stops here, before a read past it.
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        // E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
        code = (code << 6) | (p[i] & 0x3Fu);
    }
    // E0 80 80 decodes to 0, below the 0x800 that three bytes are for: an overlong form. ED A0 80
    // gives 0xD800, a surrogate.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// What a failure names as its reason: the system's error where the check has one, else what the
// check found.
const char* reason(const Check& check) {
    // strerror may reuse its buffer, so the result has to be printed before the next call to it.
    return check.error != 0 ? strerror(check.error) : check.text;
}

void print_json_or_null(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        fputs("null", stdout);
    } else {
        print_json_string(text);
    }
}

void print_json(const Report& report, const Check* failure) {
    fputs("{\"checks\":[", stdout);
    for (int i = 0; i < report.count; ++i) {
        const Check& check = report.checks[i];
        printf("%s{\"check\":\"%s\",\"result\":\"%s\",\"finding\":", i == 0 ? "" : ",", check.name,
               check.result == Result::kFail ? "fail" : result_word(check.result));
        print_json_or_null(check.finding);
        fputs(",\"text\":", stdout);
        print_json_string(check.text);
        fputs(",\"advice\":", stdout);
        print_json_or_null(check.advice);
        bool has_error = check.error != 0 && check.result == Result::kFail;
        fputs(",\"error\":", stdout);
        print_json_or_null(has_error ? strerror(check.error) : nullptr);
        fputs(",\"errno\":", stdout);
        print_json_or_null(has_error ? error_name(check.error) : nullptr);
        putchar('}');
    }
    printf("],\"verdict\":\"%s\",\"cause\":", failure == nullptr ? "ok" : "fail");
    print_json_or_null(failure == nullptr ? nullptr : failure->name);
    fputs(",\"address\":", stdout);
    print_json_or_null(report.address_known ? address_word(report.address) : nullptr);
    fputs("}\n", stdout);
}

}  // namespace

void print_json_string(const char* text) {
    putchar('"');
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != '\0') {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            printf("\\%c", c);
            ++p;
        } else if (c >= 0x20 && c < 0x7F) {
            putchar(c);
            ++p;
        } else if (size_t length = c < 0x80 ? 0 : utf8_length(p)) {
            // Whole characters of two bytes or more go out unchanged. ASCII control characters get
            // length 0 without a call to utf8_length, and are escaped below.
            fwrite(p, 1, length, stdout);
            p += length;
        } else {
            // A control character, or a byte of no whole character.
            printf("\\u%04X", c);
            ++p;
        }
    }
    putchar('"');
}

void print_report(const Report& report, bool json) {
    const Check* failure = first_failure(report);
    if (json) {
        print_json(report, failure);
        return;
    }
    for (int i = 0; i < report.count; ++i) {
        const Check& check = report.checks[i];
        printf("%-5s %-26s %s\n", result_word(check.result), check.name, check.text);
        if (check.advice[0] != '\0' && check.result != Result::kOk) {
            if (check.finding != nullptr) {
                printf("%-5s %-26s what to do [%s]: %s\n", "", "", check.finding, check.advice);
            } else {
                printf("%-5s %-26s what to do: %s\n", "", "", check.advice);
            }
        }
    }
    if (failure == nullptr) {
        printf("verdict: a write would succeed, as far as can be told without writing\n");
    } else {
        printf("verdict: a write would fail: %s: %s\n", failure->name, reason(*failure));
    }
}

void print_write_failure(const char* what, const Report& report) {
    const Check* failure = first_failure(report);
    // The write failed although no check did, so the message can only point to doctor's full
    // report.
    if (failure == nullptr) {
        fprintf(stderr,
                "pelkctl: writing %s to %s failed\npelkctl: no cause found: run 'pelkctl doctor'\n",
                what, kStorePath);
        return;
    }
    fprintf(stderr, "pelkctl: writing %s to %s failed: %s\n", what, kStorePath, reason(*failure));
    // Without advice, the second line names the check, which can then be found in doctor's output.
    if (failure->advice[0] != '\0') {
        fprintf(stderr, "pelkctl: %s\n", failure->advice);
    } else {
        fprintf(stderr, "pelkctl: %s: run 'pelkctl doctor'\n", failure->name);
    }
}

}  // namespace pelkctl
