/*
 * Parses a text file of cases into BudgetCase values: a store image, an optional first run stopped
 * by a fault, the main run, its result and the calls listed after it. load_budget goes through the
 * lines once, with a state that tells how far the current case has come, and the helpers fill the
 * last case in the vector. An error throws away the cases read so far and returns one case with
 * its error set, so a caller has to look at that field.
 */
#include "budget_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> all;
    std::string word;
    while (in >> word) {
        all.push_back(word);
    }
    return all;
}

// Taken by value because the owner is erased from the list. "0:7 01 0A" gives uid 0, gid 7 and two
// bytes; an empty list gives a store that is present but empty.
bool parse_store(std::vector<std::string> bytes, BudgetCase* c) {
    c->store_present = !(bytes.size() == 1 && bytes[0] == "none");
    if (!c->store_present) {
        return true;
    }
    // An owner, UID:GID, before the bytes.
    if (!bytes.empty() && bytes[0].find(':') != std::string::npos) {
        char* end = nullptr;
        c->store_uid = static_cast<unsigned>(strtoul(bytes[0].c_str(), &end, 10));
        if (*end != ':') {
            return false;
        }
        const char* gid = end + 1;
        c->store_gid = static_cast<unsigned>(strtoul(gid, &end, 10));
        // With no digits strtoul leaves end at its start, so ":7" passes the check for the colon
        // and an empty gid passes the one for the end. Both need a test of their own.
        if (*gid == '\0' || *end != '\0' || bytes[0][0] == ':') {
            return false;
        }
        c->store_owner_given = true;
        bytes.erase(bytes.begin());
    }
    for (const std::string& byte : bytes) {
        char* end = nullptr;
        unsigned long value = strtoul(byte.c_str(), &end, 16);
        // Two characters can still be out of range: strtoul wraps "-1" to a huge value.
        if (byte.size() != 2 || *end != '\0' || value > 0xFF) {
            return false;
        }
        c->store.push_back(static_cast<uint8_t>(value));
    }
    return true;
}

// "ARGS... killed at|after CALL" or "ARGS... failing with ERRNO at|after CALL", CALL being the
// rest of the line.
bool parse_first(const std::string& line, BudgetCase* c) {
    std::vector<std::string> w = words(line);
    // The line still has its keyword, so the arguments start at word 1. "first a b failing with
    // EIO after fsync x" gives the run {a, b}, the fault EIO and the call "fsync x".
    size_t i = 1;
    for (; i < w.size() && w[i] != "killed" && w[i] != "failing"; ++i) {
        c->first_run.push_back(w[i]);
    }
    if (i < w.size() && w[i] == "killed") {
        c->first_fault = "KILL";
        ++i;
    } else if (i + 2 < w.size() && w[i + 1] == "with") {
        c->first_fault = w[i + 2];
        i += 3;
    }
    // The bound on i comes before w[i] is read, and asks for at least one word of CALL too.
    if (c->first_run.empty() || c->first_fault.empty() || i + 1 >= w.size() ||
        (w[i] != "at" && w[i] != "after")) {
        return false;
    }
    c->first_after = w[i] == "after";
    const std::string marker = " " + w[i] + " ";
    // Neither the client's arguments nor the fault hold the marker, so its first place is this.
    c->first_at = line.substr(line.find(marker) + marker.size());
    c->first_at.erase(c->first_at.find_last_not_of(' ') + 1);
    return !c->first_at.empty();
}

bool valid_name(const std::string& name) {
    return !name.empty() && name.find_first_not_of(
                                "abcdefghijklmnopqrstuvwxyz"
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
}

std::vector<BudgetCase> failed(const char* path, int line, const std::string& what) {
    BudgetCase c;
    c.name = "BudgetFileUnreadable";
    c.error = std::string(path) + ":" + std::to_string(line) + ": " + what;
    return {c};
}

}  // namespace

std::vector<BudgetCase> load_budget(const char* path) {
    std::ifstream in(path);
    if (!in) {
        return failed(path, 0, "can't be opened");
    }
    std::vector<BudgetCase> cases;
    std::string line;
    // Within a case the keywords come in this order; every line after "returns" is a call.
    enum { kNone, kCase, kStore, kRun, kCalls } part = kNone;
    // Blank and comment lines are counted too, so an error names the line an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        std::vector<std::string> w = words(line);
        if (w.empty() || w[0][0] == '#') {
            continue;
        }
        std::string keyword = w[0];
        w.erase(w.begin());
        // Tested in every state, so a call can't start with the word "case"; after "returns" the
        // other keywords are read as calls.
        if (keyword == "case") {
            if (w.size() != 1 || !valid_name(w[0]) || (part != kNone && part != kCalls)) {
                return failed(path, number, "expected \"case NAME\" after a whole case");
            }
            cases.emplace_back();
            cases.back().name = w[0];
            part = kCase;
        } else if (part == kCase && keyword == "store") {
            if (!parse_store(w, &cases.back())) {
                return failed(path, number, "expected \"store none\" or [UID:GID] hex bytes");
            }
            part = kStore;
        } else if (part == kStore && keyword == "first" && cases.back().first_run.empty()) {
            // Gets the raw line, since CALL keeps its inner spacing. The state stays at kStore
            // because "run" must still follow, and a filled first_run refuses a second "first".
            if (!parse_first(line, &cases.back())) {
                return failed(path, number,
                              "expected \"first ARGS... killed|failing with ERRNO at|after CALL\"");
            }
        } else if (part == kStore && keyword == "run" && !w.empty()) {
            cases.back().run = w;
            part = kRun;
        } else if (part == kRun && keyword == "returns" && w.size() == 1) {
            cases.back().returns = w[0];
            part = kCalls;
        } else if (part == kCalls) {
            size_t begin = line.find_first_not_of(' ');
            cases.back().calls.push_back(
                line.substr(begin, line.find_last_not_of(' ') + 1 - begin));
        } else {
            return failed(path, number,
                          "expected case, store, first (or none), run and returns, in that order");
        }
    }
    // A file that ends inside a case is refused whole, but a case with no calls after "returns" is
    // complete.
    if (cases.empty() || part != kCalls) {
        return failed(path, 0, "no whole case");
    }
    return cases;
}
