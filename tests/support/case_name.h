// How a table's case is named: in the test's name, and in place of its bytes in gtest's messages.
// A case goes by its `name`, or a platform fault's case by the fault's.
#ifndef PELK_TESTS_SUPPORT_CASE_NAME_H
#define PELK_TESTS_SUPPORT_CASE_NAME_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

template <class Case>
auto case_name(const Case& c) -> decltype(std::string(c.name)) {
    return c.name;
}

template <class Case>
auto case_name(const Case& c) -> decltype(std::string(c.fault.name)) {
    return c.fault.name;
}

// The name generator INSTANTIATE_TEST_SUITE_P takes.
struct CaseName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return case_name(info.param);
    }
};

// gtest's printer of a case type, written beside the type, where gtest looks for it.
#define PELK_PRINT_CASE_NAME(Case)                                          \
    [[maybe_unused]] inline void PrintTo(const Case& c, std::ostream* os) { \
        *os << case_name(c);                                                \
    }

#endif  // PELK_TESTS_SUPPORT_CASE_NAME_H
