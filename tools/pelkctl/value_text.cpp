#include "value_text.h"

#include <stdio.h>

namespace pelkctl {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The value of a hex digit, or -1.
int hex_digit(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Accumulates the digits of text in base; every character must be a digit of that base. Stops
// counting once the value passes 255, so no number of digits can overflow.
ByteText accumulate(const char* text, unsigned base, uint8_t* value) {
    if (*text == '\0') {
        return ByteText::kNotANumber;
    }
    unsigned total = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        int digit = hex_digit(*p);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            return ByteText::kNotANumber;
        }
        if (total <= 255) {
            total = total * base + static_cast<unsigned>(digit);
        }
    }
    // Every character was checked first, so "0x1G" and "9999x" are not numbers, not too large.
    if (total > 255) {
        return ByteText::kOutOfRange;
    }
    *value = static_cast<uint8_t>(total);
    return ByteText::kOk;
}

}  // namespace

bool parse_address(const char* text, uint8_t (&addr)[kAddrSize]) {
    uint8_t parsed[kAddrSize];
    for (size_t i = 0; i < kAddrSize; ++i) {
        const char* pair = text + 3 * i;
        // Each check stops at the terminator before looking past it.
        int high = hex_digit(pair[0]);
        int low = high < 0 ? -1 : hex_digit(pair[1]);
        if (low < 0) {
            return false;
        }
        char separator = pair[2];
        if (separator != (i + 1 < kAddrSize ? ':' : '\0')) {
            return false;
        }
        parsed[i] = static_cast<uint8_t>(high * 16 + low);
    }
    for (size_t i = 0; i < kAddrSize; ++i) {
        addr[i] = parsed[i];
    }
    return true;
}

void format_address(const uint8_t* addr, char (&text)[kAddrTextSize]) {
    // Six pairs and their separators fill the buffer exactly: nothing is ever cut.
    (void)snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", addr[0], addr[1], addr[2],
                   addr[3], addr[4], addr[5]);
}

bool address_is_all(const uint8_t (&addr)[kAddrSize], uint8_t b) {
    for (uint8_t byte : addr) {
        if (byte != b) {
            return false;
        }
    }
    return true;
}

ByteText parse_byte(const char* text, uint8_t* value) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return accumulate(text + 2, 16, value);
    }
    if (text[0] == '0' && text[1] != '\0') {
        return ByteText::kNotANumber;
    }
    return accumulate(text, 10, value);
}

}  // namespace pelkctl
