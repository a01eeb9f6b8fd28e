/*
 * Builds the lines of a report and runs the small probes that its checks share. Each line starts
 * in add(), which claims the next slot of the Diagnosis; fail() goes through add() and then
 * records the system error, and advise() fills in the remedy on a line already added. read_small()
 * and access_error() leave the wording to their caller, while check_label() both probes and writes
 * its own line.
 */
#include "check_report.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace pelkctl {

Check* add(Diagnosis* d, const char* area, const char* name, Result result, const char* fmt, ...) {
    if (d->count == kMaxChecks) {
        // The result is never null, so a caller can hand it to advise() without a test.
        return &d->checks[kMaxChecks - 1];
    }
    Check* check = &d->checks[d->count++];
    // The slots of a Diagnosis start uninitialized, so this is what leaves error 0, denied false
    // and advice empty unless they are set later.
    memset(check, 0, sizeof(*check));
    // Only the pointers are kept, so area and name must outlive the report, as string literals do.
    check->area = area;
    check->name = name;
    check->result = result;
    va_list args;
    va_start(args, fmt);
    vsnprintf(check->text, sizeof(check->text), fmt, args);
    va_end(args);
    return check;
}

void advise(Check* check, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(check->advice, sizeof(check->advice), fmt, args);
    va_end(args);
}

Check* fail(Diagnosis* d, const char* area, const char* name, int err, const char* text) {
    Check* check = add(d, area, name, Result::kFail, "%s", text);
    check->error = err;
    check->denied = err == EACCES || err == EPERM;
    return check;
}

// Reads a small text file whole into buf, terminated; false when it can't be read.
bool read_small(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    // One byte is kept back for the terminator, so size must be at least 1 and longer content is
    // cut: a buffer of 8 takes 7 bytes.
    ssize_t got = read(fd, buf, size - 1);
    // close() may change errno, and the caller should see the value read() left.
    int err = errno;
    close(fd);
    errno = err;
    if (got < 0) {
        return false;
    }
    buf[got] = '\0';
    return true;
}

// Access as the kernel decides it for the caller's effective ids. bionic refuses AT_EACCESS (its
// processes never run with ids of two kinds), and the real ids are then the effective ones.
int access_error(const char* path, int mode) {
    if (faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0) {
        return 0;
    }
    if (errno == EINVAL && faccessat(AT_FDCWD, path, mode, 0) == 0) {
        return 0;
    }
    return errno;
}

void check_label(Diagnosis* d, const Facts& facts, const char* area, const char* path,
                 bool follow) {
    char label[kLabelMax];
    ssize_t got = follow ? getxattr(path, "security.selinux", label, sizeof(label) - 1)
                         : lgetxattr(path, "security.selinux", label, sizeof(label) - 1);
    if (got < 0) {
        if (errno == ENODATA || errno == ENOTSUP) {
            add(d, area, "label", facts.enforcing ? Result::kWarn : Result::kNote,
                "no SELinux label (no security.selinux attribute)%s",
                facts.enforcing ? "" : ": SELinux is not enforced here");
        } else {
            add(d, area, "label", Result::kWarn, "its label can't be read: %s", strerror(errno));
        }
        return;
    }
    label[got] = '\0';
    // A trailing newline would make the comparison below fail on a matching label.
    if (got > 0 && label[got - 1] == '\n') {
        label[got - 1] = '\0';
    }
    if (strcmp(label, kDirLabel) == 0) {
        add(d, area, "label", Result::kOk, "labelled %s", label);
        return;
    }
    Check* c;
    if (facts.enforcing) {
        // fail() takes finished text, so the line is added empty and then formatted in place; the
        // cap of 64 characters on the label found leaves room for the expected one.
        c = fail(d, area, "label", EACCES, "");
        snprintf(c->text, sizeof(c->text),
                 "labelled %.64s, not %s as the policy's "
                 "file_contexts says",
                 label, kDirLabel);
    } else {
        c = add(d, area, "label", Result::kWarn,
                "labelled %.64s, not %s as the policy's file_contexts says (SELinux is not "
                "enforced here, so nothing is denied now)",
                label, kDirLabel);
    }
    advise(c, "relabel it: 'restorecon -R %s', or restorecon_recursive below pelk.rc's mkdir",
           NV_STORE_DIR);
}

}  // namespace pelkctl
