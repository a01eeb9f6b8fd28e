#include "json_syntax.h"

#include <cctype>
#include <cstring>

namespace {

struct Parser {
    const std::string& text;
    size_t at = 0;

    void space() {
        while (at < text.size() && strchr(" \t\r\n", text[at]) != nullptr) {
            ++at;
        }
    }
    bool eat(char c) {
        space();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    bool word(const char* w) {
        size_t n = strlen(w);
        if (text.compare(at, n, w) != 0) {
            return false;
        }
        at += n;
        return true;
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
    return parser.at == text.size();
}
