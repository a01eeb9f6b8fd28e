// Text cut to a length without cutting a character: what the tool shows may hold a label or a
// mount source of any bytes, and a character cut in half is no text at all.
#ifndef PELKCTL_TEXT_CUT_H
#define PELKCTL_TEXT_CUT_H

#include <stddef.h>

namespace pelkctl {

// Cuts text to at most max bytes, and never inside a UTF-8 character.
void cut_at_character(char* text, size_t max);
// Copies src into dst (size bytes), cut so.
void copy_cut(char* dst, size_t size, const char* src);

}  // namespace pelkctl

#endif  // PELKCTL_TEXT_CUT_H
