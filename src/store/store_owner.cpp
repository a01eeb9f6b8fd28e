#include "store_owner.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "store_policy.h"

namespace pelk {

// The account buffer holds one entry. The reentrant lookups are used because the host process may
// call getpwnam or getgrnam on another thread: glibc's share one static result per process
// (bionic's keep one per thread). The code relies only on the POSIX form of getpwnam_r and
// getgrnam_r, which glibc and bionic share: the entry copied into the caller's buffer, "not
// found" as 0 with a null result, any other failure (ERANGE for a short buffer) as an error.
//
// 4 KiB is a bound, deliberately not raised: the target's "bluetooth" user and group are built
// into the platform and take a few dozen bytes, while the library runs on its host's threads,
// some with small stacks, where a larger frame could overflow. A larger entry (a group of
// hundreds of members on another system) fails its lookup with ERANGE, and the write then fails
// before any byte is written, with the file as it was.
bool set_store_owner(int fd, const struct stat& found) {
    char buf[kAccountBufSize];

    struct passwd pw;
    struct passwd* user = nullptr;
    if (getpwnam_r(kOwnerName, &pw, buf, sizeof(buf), &user) != 0 || user == nullptr) {
        return false;
    }
    // The buffer is reused for the group, so keep the id before the next lookup.
    uid_t uid = user->pw_uid;

    struct group gr;
    struct group* group = nullptr;
    if (getgrnam_r(kOwnerName, &gr, buf, sizeof(buf), &group) != 0 || group == nullptr) {
        return false;
    }

    if (found.st_uid == uid && found.st_gid == group->gr_gid) {
        return true;
    }
    return fchown(fd, uid, group->gr_gid) == 0;
}

}  // namespace pelk
