#include "store_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "pelk.h"
#include "store_policy.h"

namespace pelk {
namespace {

// Formats into a fixed buffer of the caller's frame; false when the result doesn't fit. Going
// through vsnprintf with the array's size in view lets the fortified form check it.
__attribute__((format(printf, 2, 3))) bool format_path(char (&buf)[NV_PATH_MAX], const char* fmt,
                                                       ...) {
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    return n >= 0 && n < static_cast<int>(sizeof(buf));
}

bool build_store_path(char (&path)[NV_PATH_MAX]) {
    memset(path, 0, sizeof(path));
    return format_path(path, "%s/%s", NV_STORE_DIR, NV_STORE_FILE);
}

}  // namespace

UniqueFd open_store_dir() {
    return UniqueFd(open(NV_STORE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
}

UniqueFd open_store(StoreAccess access, bool* missing, struct stat* status) {
    char path[NV_PATH_MAX];
    if (!build_store_path(path)) {
        return UniqueFd();
    }

    int flags = kStoreOpenFlags;
    flags |= access == StoreAccess::kRead ? (O_RDONLY | O_NOATIME) : (O_RDWR | O_CREAT);
    UniqueFd fd(open(path, flags, kStoreCreateMode));
    // A read leaves the access time alone, which would otherwise cost the device a journal commit
    // after the first read of each write; the kernel allows it only to the file's owner or a
    // holder of CAP_FOWNER, and anyone else reads as before.
    if (!fd.ok() && errno == EPERM && (flags & O_NOATIME) != 0) {
        fd.reset(open(path, flags & ~O_NOATIME, kStoreCreateMode));
    }
    if (missing != nullptr) {
        *missing = !fd.ok() && errno == ENOENT;
    }
    if (!fd.ok()) {
        return fd;
    }

    // A second name of the file elsewhere is refused as a symbolic link is: whoever can write the
    // directory can link another file here (one that is world-writable passes even the kernel's
    // protected_hardlinks), and a write would overwrite it, cut it and give it to "bluetooth".
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        return UniqueFd();
    }
    if (status != nullptr) {
        *status = st;
    }
    return fd;
}

}  // namespace pelk
