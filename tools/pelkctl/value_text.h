// The text forms of stored values: the device address as six hex pairs joined by ':' in stored
// byte order, and a one-byte item as a decimal or 0x-prefixed hex number.
#ifndef PELKCTL_VALUE_TEXT_H
#define PELKCTL_VALUE_TEXT_H

#include <stddef.h>
#include <stdint.h>

namespace pelkctl {

constexpr size_t kAddrSize = 6;
// "00:11:22:33:44:55" and its terminator.
constexpr size_t kAddrTextSize = 3 * kAddrSize;

// Exactly six pairs of hex digits (either case) joined by ':', nothing before or after. The first
// pair is the first byte stored.
bool parse_address(const char* text, uint8_t (&addr)[kAddrSize]);

// The address in upper-case hex, in the form parse_address takes.
void format_address(const uint8_t* addr, char (&text)[kAddrTextSize]);

// True when all six bytes of addr are b.
bool address_is_all(const uint8_t (&addr)[kAddrSize], uint8_t b);

enum class ByteText { kOk, kNotANumber, kOutOfRange };

// 0 to 255 in decimal, or 0x (or 0X) and hex digits. No sign, space or anything after the digits,
// and no leading zero in decimal, where 010 could be meant as octal 8 or as ten.
ByteText parse_byte(const char* text, uint8_t* value);

}  // namespace pelkctl

#endif  // PELKCTL_VALUE_TEXT_H
