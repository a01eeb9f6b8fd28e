// What doctor's checks share: the facts one check learns and a later one needs, what the device
// kit and the library make, and the way a check adds its line to the report.
#ifndef PELKCTL_CHECK_REPORT_H
#define PELKCTL_CHECK_REPORT_H

#include <stddef.h>
#include <sys/types.h>

#include "checks.h"
#include "pelk.h"

namespace pelkctl {

// The owner the library gives the file on every write: its own, built in, as pelk.rc's are.
inline constexpr char kOwnerName[] = "bluetooth";
inline constexpr size_t kLabelMax = 256;

// What the device kit makes, read from pelk.rc and sepolicy/file_contexts by the build.
inline constexpr mode_t kDirMode = PELKCTL_DIR_MODE;
inline constexpr char kDirUser[] = PELKCTL_DIR_USER;
inline constexpr char kDirGroup[] = PELKCTL_DIR_GROUP;
inline constexpr char kDirLabel[] = PELKCTL_DIR_LABEL;

struct Facts {
    char persist[NV_PATH_MAX] = {};
    bool enforcing = false;
    bool user_found = false;
    bool group_found = false;
    uid_t user_id = 0;
    gid_t group_id = 0;
    bool dir_usable = false;  // a directory (or a link to one) is at NV_STORE_DIR
};

// Adds a check with what was found; when the report is full, the last line is reused.
__attribute__((format(printf, 5, 6))) Check* add(Diagnosis* d, const char* area, const char* name,
                                                 Result result, const char* fmt, ...);
// Says what to do about a check.
__attribute__((format(printf, 2, 3))) void advise(Check* check, const char* fmt, ...);
// A failure whose cause is the system error err (0: none of its own).
Check* fail(Diagnosis* d, const char* area, const char* name, int err, const char* text);

// Reads a small text file whole into buf, terminated; false when it can't be read.
bool read_small(const char* path, char* buf, size_t size);
// 0 when the caller may access path so, else the system's error.
int access_error(const char* path, int mode);
// The SELinux label of path against the one the policy gives the directory. follow: the label of
// what a link at path leads to, as for the directory, which the library reaches through a link;
// the store file's own is never followed.
void check_label(Diagnosis* d, const Facts& facts, const char* area, const char* path, bool follow);

}  // namespace pelkctl

#endif  // PELKCTL_CHECK_REPORT_H
