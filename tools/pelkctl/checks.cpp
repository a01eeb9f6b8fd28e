/*
 * Runs the checks in the order their facts are needed and reports them in another, the order a
 * write meets them. One Facts value is handed from check to check, while the account and store
 * file lines wait in reports of their own until the caller and size-limit lines are in.
 * first_failure() relies on that final order to name the earliest cause.
 */
#include "checks.h"

#include "check_report.h"
#include "store_checks.h"
#include "system_checks.h"

namespace pelkctl {

void diagnose(int32_t item, Diagnosis* diagnosis) {
    diagnosis->count = 0;
    Facts facts;
    char enforce[8];
    facts.enforcing =
        read_small("/sys/fs/selinux/enforce", enforce, sizeof(enforce)) && enforce[0] == '1';
    // The accounts are looked up first, quietly, for the owner checks that come before them.
    Diagnosis accounts;
    check_account(&accounts, false, &facts);
    check_account(&accounts, true, &facts);

    check_partition(diagnosis, &facts);
    check_directory(diagnosis, &facts);
    check_caller(diagnosis, facts);
    StoreRecords records;
    bool have_records = false;
    Diagnosis store;
    check_store_file(&store, facts, item, &records, &have_records);
    // The store file is checked before this because its records give the table size to test;
    // without them an empty StoreRecords is measured instead.
    check_size_limit(diagnosis,
                     have_records ? largest_table(records) : largest_table(StoreRecords()));
    // The bound keeps the copy inside checks[]; lines beyond kMaxChecks are dropped.
    for (int i = 0; i < accounts.count && diagnosis->count < kMaxChecks; ++i) {
        diagnosis->checks[diagnosis->count++] = accounts.checks[i];
    }
    for (int i = 0; i < store.count && diagnosis->count < kMaxChecks; ++i) {
        diagnosis->checks[diagnosis->count++] = store.checks[i];
    }
    if (have_records) {
        add(diagnosis, "address", "kind", Result::kNote, "%s", address_kind(records));
    } else {
        add(diagnosis, "address", "kind", Result::kNote, "unknown: the store file can't be read");
    }
}

const Check* first_failure(const Diagnosis& diagnosis) {
    for (int i = 0; i < diagnosis.count; ++i) {
        if (diagnosis.checks[i].result == Result::kFail) {
            return &diagnosis.checks[i];
        }
    }
    return nullptr;
}

}  // namespace pelkctl
