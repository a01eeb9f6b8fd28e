// Whether a text is one JSON value (RFC 8259), with nothing but white space around it.
#ifndef PELKCTL_TESTS_JSON_SYNTAX_H
#define PELKCTL_TESTS_JSON_SYNTAX_H

#include <string>

bool is_json(const std::string& text);

#endif  // PELKCTL_TESTS_JSON_SYNTAX_H
