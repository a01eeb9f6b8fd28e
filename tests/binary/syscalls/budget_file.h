// The expected system calls of each exported call, read from the budget file (budget.txt).
#ifndef PELK_TESTS_SYSCALLS_BUDGET_FILE_H
#define PELK_TESTS_SYSCALLS_BUDGET_FILE_H

#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "file_helpers.h"

struct BudgetCase {
    std::string name;
    bool store_present = false;      // false: no store file before the call
    Bytes store;                     // the store file's bytes before the call
    bool store_owner_given = false;  // owned by store_uid:store_gid, not by bluetooth
    unsigned store_uid = 0;
    unsigned store_gid = 0;
    // A first call on that store, made to fail where first_at says, leaves the store the case's
    // call finds: first_fault is KILL (killed on entering the call) or an errno name.
    std::vector<std::string> first_run;
    std::string first_fault;
    bool first_after = false;        // the call after the one first_at begins, not that one
    std::string first_at;            // how the call begins, as the case's calls are listed
    std::vector<std::string> run;    // the client's arguments
    std::string returns;             // what the call returns, as the client prints it
    std::vector<std::string> calls;  // the expected calls, normalised as store_calls() does
    std::string error;               // not empty: the file could not be read; the case fails
};

PELK_PRINT_CASE_NAME(BudgetCase)

// The cases of the budget file. A file that can't be opened or parsed, or holds no case, gives
// one case carrying the error, so that it fails as a test instead of leaving nothing to run.
std::vector<BudgetCase> load_budget(const char* path);

#endif  // PELK_TESTS_SYSCALLS_BUDGET_FILE_H
