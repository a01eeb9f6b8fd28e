#include "text_cut.h"

#include <string.h>

namespace pelkctl {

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
        if (c >= 0xC0 && c < 0xF8 && lead - 1 + length > end) {
            end = lead - 1;
        }
    }
    text[end] = '\0';
}

void copy_cut(char* dst, size_t size, const char* src) {
    size_t length = strnlen(src, size - 1);
    memcpy(dst, src, length);
    dst[length] = '\0';
    cut_at_character(dst, size - 1);
}

}  // namespace pelkctl
