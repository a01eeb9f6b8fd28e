/*
 * Recursive descent over the text with one shared cursor: is_json starts value(), which looks at
 * the next character and hands over to string(), number() or a literal, and calls itself for array
 * elements and member values. Nothing is built or returned but true or false. A failed step may
 * leave the cursor moved, so callers pass a false straight up instead of trying another reading.
 */
#include "json_syntax.h"

#include <cctype>
#include <cstring>

namespace {

// Holds a reference, so the text must outlive the parser.
struct Parser {
    const std::string& text;
    size_t at = 0;

    void space() {
        while (at < text.size() && strchr(" \t\r\n", text[at]) != nullptr) {
            ++at;
        }
    }
    // White space before c stays skipped even when c doesn't match.
    bool eat(char c) {
        space();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    // Skips no white space, which keeps "- 1" and "1 .5" from passing as numbers. Near the end
    // compare() sees a shorter piece, which can't match.
    bool word(const char* w) {
        size_t n = strlen(w);
        if (text.compare(at, n, w) != 0) {
            return false;
        }
        at += n;
        return true;
    }
    // The rest of a UTF-8 character whose lead byte c was taken (RFC 8259 text is UTF-8): the
    // shortest form, no surrogate, at most U+10FFFF.
    bool utf8_character(unsigned char c) {
        int more = c >= 0xC2 && c <= 0xDF   ? 1
                   : c >= 0xE0 && c <= 0xEF ? 2
                   : c >= 0xF0 && c <= 0xF4 ? 3
                                            : -1;
        if (more < 0 || text.size() - at < static_cast<size_t>(more)) {
            return false;
        }
        // Keeps the lead byte's payload: 5, 4 or 3 bits for 1, 2 or 3 more bytes. E2 82 AC gives
        // 2, then 0x82, then 0x20AC.
        unsigned code = c & (0x3Fu >> more);
        for (int i = 0; i < more; ++i) {
            unsigned char b = static_cast<unsigned char>(text[at++]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (b & 0x3Fu);
        }
        static const unsigned kMin[] = {0x80, 0x800, 0x10000};
        // The lead byte alone doesn't settle this: E0 80 80 decodes to 0, below 0x800, and F4 90
        // 80 80 to 0x110000.
        return code >= kMin[more - 1] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    }
    bool string() {
        if (!eat('"')) {
            return false;
        }
        while (at < text.size()) {
            unsigned char c = static_cast<unsigned char>(text[at++]);
            if (c == '"') {
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c >= 0x80 && !utf8_character(c)) {
                return false;
            }
            if (c == '\\') {
                if (at >= text.size()) {
                    return false;
                }
                char e = text[at++];
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i) {
                        if (at >= text.size() ||
                            !isxdigit(static_cast<unsigned char>(text[at++]))) {
                            return false;
                        }
                    }
                } else if (strchr("\"\\/bfnrt", e) == nullptr) {
                    return false;
                }
            }
        }
        return false;
    }
    bool digits() {
        size_t start = at;
        while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        return at > start;
    }
    bool number() {
        word("-");
        // A leading zero stands alone: of "01" this takes the 0, and the 1 left over makes the
        // caller fail.
        if (!word("0") && !digits()) {
            return false;
        }
        if (word(".") && !digits()) {
            return false;
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (!word("+")) {
                word("-");
            }
            return digits();
        }
        return true;
    }
    bool value() {
        space();
        if (at >= text.size()) {
            return false;
        }
        char c = text[at];
        if (c == '{') {
            ++at;
            // Checked before the loop, which demands a member after each comma and so refuses
            // {"a":1,}.
            if (eat('}')) {
                return true;
            }
            do {
                space();
                if (!string() || !eat(':') || !value()) {
                    return false;
                }
            } while (eat(','));
            return eat('}');
        }
        if (c == '[') {
            ++at;
            if (eat(']')) {
                return true;
            }
            do {
                if (!value()) {
                    return false;
                }
            } while (eat(','));
            return eat(']');
        }
        if (c == '"') {
            return string();
        }
        return word("true") || word("false") || word("null") || number();
    }
};

}  // namespace

bool is_json(const std::string& text) {
    Parser parser{text};
    if (!parser.value()) {
        return false;
    }
    parser.space();
    // Refuses leftovers such as the x of "truex", which word() doesn't notice.
    return parser.at == text.size();
}
