// What the checks of each area share (checks_AREA.cpp): whom they judge for, what they read, and
// the helpers two areas use. Each check is a small function from the facts to its line of the
// report; judge.cpp lists them in report order.
#ifndef PELKCTL_DOCTOR_CHECKS_H
#define PELKCTL_DOCTOR_CHECKS_H

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "facts.h"
#include "judge.h"
#include "report.h"

namespace pelkctl {

// The account a report is judged for.
struct Subject {
    // The caller itself: its capabilities and limits apply, and the kernel's own answer to an
    // access (faccessat) stands over what the mode bits say.
    bool self = true;
    bool known = true;           // its ids are known: bluetooth's are looked up, and may be missing
    const char* name = nullptr;  // "bluetooth" for --as bluetooth
    uid_t uid = 0;
    gid_t gid = 0;
    int member_count = 0;
    gid_t member_of[kAskedGroups] = {};
    int caps_error = 0;
    bool cap_chown = false;
    bool cap_dac_override = false;
    bool cap_sys_resource = false;
};

struct Judging {
    const Facts& f;
    const Subject& who;
    int32_t item;
    const Report& before;  // the lines so far
};

// A check that has nothing to say in this case leaves its line out.
using CheckFn = bool (*)(const Judging& j, Check* c);

// What the device kit makes, read from pelk.rc and sepolicy/file_contexts by the build.
constexpr mode_t kDirMode = PELKCTL_DIR_MODE;
constexpr char kDirUser[] = PELKCTL_DIR_USER;
constexpr char kDirGroup[] = PELKCTL_DIR_GROUP;
constexpr char kDirLabel[] = PELKCTL_DIR_LABEL;

constexpr unsigned kSearch = 1;
constexpr unsigned kWrite = 2;
constexpr unsigned kReadWrite = 6;

bool accounts_known(const Facts& f);
bool is_bluetooth(const Facts& f, uid_t uid, gid_t gid);
bool in_group(const Subject& who, gid_t group);
// What the subject's mode bits grant it on a file of this owner and mode: want is a mask of
// 4 (read), 2 (write), 1 (search), as a class of the mode holds them. CAP_DAC_OVERRIDE passes them
// all.
bool mode_grants(const Subject& who, uid_t owner, gid_t group, mode_t mode, unsigned want);
// The owner as text: bluetooth's names where they are its ids, else the ids.
struct OwnerText {
    char text[48];
};
OwnerText owner_text(const Facts& f, uid_t uid, gid_t gid);
// The start every owner check shares: no accounts to compare with (a note), or owned by user and
// group, bluetooth's (ok). True when that settles the check.
bool owner_settled(const Facts& f, const struct stat& st, const char* user, const char* group,
                   Check* c);

bool store_is_file(const Facts& f);
bool store_missing(const Facts& f);
// What a write needs of the directory: search, and write too when it must make the file.
unsigned dir_want(const Facts& f);
const char* dir_need(const Facts& f);
// The caller's access as the kernel answered it, or for another account as its mode bits grant it:
// 0, or the error.
int dir_access(const Judging& j);
// How to run a caller the store's owner can't be given by, as caller.chown says it.
void advise_run_as_bluetooth(const Judging& j, Check* c);
// A label against the one the policy gives the directory; the store file's is held to the same.
bool check_label(const Facts& f, const Label& label, Check* c);
// A file system without inode flags has nothing to say about them.
bool flags_unsupported(int err);
// Whether a denial that remains is the mode's, an ACL's or the policy's, said as a FAIL with its
// advice; what names the path and what was refused.
void fail_beyond_mode(const Judging& j, bool has_acl, int err, const char* path, const char* what,
                      Check* c);

// The checks, by area, in report order.
bool partition_mounted(const Judging& j, Check* c);
bool partition_read_write(const Judging& j, Check* c);
bool partition_free_space(const Judging& j, Check* c);
bool partition_inodes(const Judging& j, Check* c);

bool directory_present(const Judging& j, Check* c);
bool directory_owner(const Judging& j, Check* c);
bool directory_mode(const Judging& j, Check* c);
bool directory_attributes(const Judging& j, Check* c);
bool directory_label(const Judging& j, Check* c);

bool caller_ids(const Judging& j, Check* c);
bool caller_descriptors(const Judging& j, Check* c);
bool caller_access(const Judging& j, Check* c);
bool caller_chown(const Judging& j, Check* c);
bool caller_bluetooth(const Judging& j, Check* c);
bool caller_context(const Judging& j, Check* c);
bool caller_file_size_limit(const Judging& j, Check* c);

bool accounts_user(const Judging& j, Check* c);
bool accounts_group(const Judging& j, Check* c);

bool store_file(const Judging& j, Check* c);
bool store_owner(const Judging& j, Check* c);
bool store_mode(const Judging& j, Check* c);
bool store_attributes(const Judging& j, Check* c);
bool store_label(const Judging& j, Check* c);
bool store_access(const Judging& j, Check* c);
bool store_read(const Judging& j, Check* c);
bool store_records(const Judging& j, Check* c);
bool store_second_address(const Judging& j, Check* c);
bool store_damaged(const Judging& j, Check* c);
bool store_item_zero(const Judging& j, Check* c);
bool store_end_of_data(const Judging& j, Check* c);
bool store_past_bound(const Judging& j, Check* c);
bool store_value_cut(const Judging& j, Check* c);
bool store_stale_tail(const Judging& j, Check* c);
bool store_rewrite(const Judging& j, Check* c);

bool address_kind(const Judging& j, Check* c);

// The report's address for the facts: false when the store file can't be read.
bool stored_address(const Facts& f, AddressKind* kind);

}  // namespace pelkctl

#endif  // PELKCTL_DOCTOR_CHECKS_H
