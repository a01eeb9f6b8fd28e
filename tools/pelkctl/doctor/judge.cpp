#include "judge.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "checks.h"
#include "store_path.h"
#include "text_cut.h"

namespace pelkctl {
namespace {

// The most of a label a line shows.
constexpr size_t kShownLabel = 64;

struct CheckRow {
    const char* name;
    CheckFn run;
    // What its failure explains of the checks after it: those are then not checked.
    unsigned explains;
};

// In report order: the order a write needs them. A read-only file system, or the directory's or
// the store file's own owner, mode, flags or label explain a denial met later; so does a caller
// refused by the mode bits. Another failure (no mount point, no space, no account) explains none,
// and leaves the later check to be made.
constexpr CheckRow kChecks[] = {
    {"partition.mounted", partition_mounted, 0},
    {"partition.read-write", partition_read_write, kDenied},
    {"partition.free-space", partition_free_space, 0},
    {"partition.inodes", partition_inodes, 0},
    {"directory.present", directory_present, kDenied},
    {"directory.owner", directory_owner, kDenied},
    {"directory.mode", directory_mode, kDenied},
    {"directory.attributes", directory_attributes, kDenied},
    {"directory.label", directory_label, kDenied},
    {"caller.ids", caller_ids, 0},
    {"caller.descriptors", caller_descriptors, kNoDescriptor},
    {"caller.access", caller_access, kDenied},
    {"caller.chown", caller_chown, kNoChown},
    {"caller.bluetooth", caller_bluetooth, 0},
    {"caller.context", caller_context, 0},
    {"caller.file-size-limit", caller_file_size_limit, 0},
    {"accounts.user", accounts_user, 0},
    {"accounts.group", accounts_group, 0},
    {"store.file", store_file, kDenied},
    {"store.owner", store_owner, kDenied},
    {"store.mode", store_mode, kDenied},
    {"store.attributes", store_attributes, kDenied},
    {"store.label", store_label, kDenied},
    {"store.access", store_access, kDenied},
    {"store.read", store_read, 0},
    {"store.records", store_records, 0},
    {"store.second-address", store_second_address, 0},
    {"store.damaged", store_damaged, 0},
    {"store.item-zero", store_item_zero, 0},
    {"store.end-of-data", store_end_of_data, 0},
    {"store.past-bound", store_past_bound, 0},
    {"store.value-cut", store_value_cut, 0},
    {"store.stale-tail", store_stale_tail, 0},
    {"store.rewrite", store_rewrite, 0},
    {"address.kind", address_kind, 0},
};
static_assert(sizeof(kChecks) / sizeof(kChecks[0]) <= kMaxChecks, "the report holds every check");

Subject subject_for(const Facts& f, const As& as) {
    Subject who;
    if (as.kind == AsKind::kCaller) {
        const CallerFacts& c = f.caller;
        who.uid = c.uid;
        who.gid = c.gid;
        who.member_count = c.member_count;
        memcpy(who.member_of, c.member_of, sizeof(who.member_of));
        who.caps_error = c.caps_error;
        who.cap_chown = c.cap_chown;
        who.cap_dac_override = c.cap_dac_override;
        who.cap_sys_resource = c.cap_sys_resource;
        return who;
    }
    who.self = false;
    if (as.kind == AsKind::kUid) {
        who.uid = as.uid;
        who.gid = as.uid;
        return who;
    }
    who.name = kDirUser;
    who.known = accounts_known(f);
    who.uid = f.accounts.user.id;
    who.gid = f.accounts.group.id;
    return who;
}

// The label a check shows: cut to what the line has room for.
const char* shown(const char* label, char (&buf)[kShownLabel + 1]) {
    copy_cut(buf, sizeof(buf), label);
    return buf;
}

}  // namespace

bool accounts_known(const Facts& f) {
    auto known = [](const Account& a) {
        return a.kind == AccountKind::kFound || a.kind == AccountKind::kTooLarge ||
               a.kind == AccountKind::kLineAhead;
    };
    return known(f.accounts.user) && known(f.accounts.group);
}

bool is_bluetooth(const Facts& f, uid_t uid, gid_t gid) {
    return accounts_known(f) && uid == f.accounts.user.id && gid == f.accounts.group.id;
}

bool in_group(const Subject& who, gid_t group) {
    if (who.gid == group) {
        return true;
    }
    for (int i = 0; i < who.member_count && i < kAskedGroups; ++i) {
        if (who.member_of[i] == group) {
            return true;
        }
    }
    return false;
}

bool mode_grants(const Subject& who, uid_t owner, gid_t group, mode_t mode, unsigned want) {
    if (who.cap_dac_override) {
        return true;
    }
    unsigned bits;
    if (who.uid == owner) {
        bits = (mode >> 6) & 7;
    } else if (in_group(who, group)) {
        bits = (mode >> 3) & 7;
    } else {
        bits = mode & 7;
    }
    return (bits & want) == want;
}

bool owner_settled(const Facts& f, const struct stat& st, const char* user, const char* group,
                   Check* c) {
    if (!accounts_known(f)) {
        found(c, Result::kNote, "owned by %u:%u; no %s user or group to compare with", st.st_uid,
              st.st_gid, user);
        return true;
    }
    if (is_bluetooth(f, st.st_uid, st.st_gid)) {
        found(c, Result::kOk, "owned by %s:%s", user, group);
        return true;
    }
    return false;
}

OwnerText owner_text(const Facts& f, uid_t uid, gid_t gid) {
    OwnerText t;
    if (is_bluetooth(f, uid, gid)) {
        (void)snprintf(t.text, sizeof(t.text), "%s:%s", kDirUser, kDirGroup);
    } else {
        // Two ids of ten digits at most fit.
        (void)snprintf(t.text, sizeof(t.text), "%u:%u", static_cast<unsigned>(uid),
                       static_cast<unsigned>(gid));
    }
    return t;
}

bool store_is_file(const Facts& f) {
    const StoreFacts& s = f.store;
    return f.dir.usable && s.error == 0 && S_ISREG(s.st.st_mode) && s.st.st_nlink == 1;
}

bool store_missing(const Facts& f) {
    return !f.dir.usable || f.store.error == ENOENT;
}

unsigned dir_want(const Facts& f) {
    // A store file that is there is opened, not made: the directory is only searched.
    return f.store.error == 0 ? kSearch : kSearch | kWrite;
}

const char* dir_need(const Facts& f) {
    return dir_want(f) == kSearch ? "search" : "search and write";
}

int dir_access(const Judging& j) {
    const struct stat& st = j.f.dir.st;
    if (j.who.self) {
        return j.f.dir.access;
    }
    return mode_grants(j.who, st.st_uid, st.st_gid, st.st_mode, dir_want(j.f)) ? 0 : EACCES;
}

void advise_run_as_bluetooth(const Judging& j, Check* c) {
    bool user = j.who.uid == j.f.accounts.user.id;
    bool group = in_group(j.who, j.f.accounts.group.id);
    if (user && !group) {
        advise(c, "add group %s to the caller's groups (a HAL's rc file: group)", kDirGroup);
    } else if (group) {
        advise(c, "run the caller as user %s (a HAL's rc file: user), or with CAP_CHOWN", kDirUser);
    } else {
        advise(c, "run the caller as %s, in group %s (a HAL's rc file: user and group)%s", kDirUser,
               kDirGroup,
               j.who.uid == 0 ? ", or as root with CAP_CHOWN in its capabilities and bounding set"
                              : "");
    }
}

bool check_label(const Facts& f, const Label& label, Check* c) {
    bool enforcing = f.partition.enforcing;
    if (label.error == ENODATA || label.error == ENOTSUP) {
        if (enforcing) {
            warn(c, "unlabelled", "no SELinux label (no security.selinux attribute)");
            advise(c, "label it: 'restorecon -R %s'", NV_STORE_DIR);
        } else {
            found(c, Result::kNote,
                  "no SELinux label (no security.selinux attribute): SELinux is not enforced here");
        }
        return true;
    }
    char buf[kShownLabel + 1];
    const char* text = nullptr;
    char what[kShownLabel + 64];
    if (label.error == ERANGE) {
        (void)snprintf(what, sizeof(what),
                       "labelled with %zu bytes, longer than any label the policy gives",
                       label.length);
    } else if (label.error != 0) {
        not_checked(c, "its label can't be read: %s", strerror(label.error));
        return true;
    } else {
        size_t length = strlen(label.text);
        bool newline = length > 0 && label.text[length - 1] == '\n';
        if (!newline && strcmp(label.text, kDirLabel) == 0) {
            found(c, Result::kOk, "labelled %s", label.text);
            return true;
        }
        text = shown(label.text, buf);
        if (newline) {
            // Shown without it, so that the line stays one line.
            buf[strcspn(buf, "\n")] = '\0';
        }
        // what has room for the shown label and the words around it.
        (void)snprintf(what, sizeof(what), "labelled %s%s", text, newline ? " and a newline" : "");
    }
    if (enforcing) {
        fail(c, "label-differs", EACCES, "%s, not %s as the policy's file_contexts says", what,
             kDirLabel);
    } else {
        warn(c, "label-differs",
             "%s, not %s as the policy's file_contexts says (SELinux is not enforced here, so "
             "nothing is denied now)",
             what, kDirLabel);
    }
    advise(c, "relabel it: 'restorecon -R %s', or restorecon_recursive below pelk.rc's mkdir",
           NV_STORE_DIR);
    return true;
}

bool flags_unsupported(int err) {
    return err == ENOTTY || err == ENOTSUP || err == EINVAL || err == ENOSYS;
}

void fail_beyond_mode(const Judging& j, bool has_acl, int err, const char* path, const char* what,
                      Check* c) {
    if (has_acl) {
        fail(c, "acl-refuses", err, "may not %s it: its ACL refuses what its mode grants", what);
        advise(c, "remove or mend its ACL: 'getfacl %s', 'setfacl -b %s'", path, path);
    } else if (j.f.partition.enforcing) {
        fail(c, "policy-refuses", err, "may not %s it: %s; its owner and mode let the caller in",
             what, strerror(err));
        advise(c,
               "the SELinux policy refuses it: find the avc: denied line in the audit log, and "
               "the rule the caller's domain lacks");
    } else {
        fail(c, "refused-beyond-mode", err,
             "may not %s it: %s; its owner and mode let the caller in, it has no ACL and SELinux "
             "is not enforced",
             what, strerror(err));
        advise(c, "another security module refuses it: look for its denial in the kernel log");
    }
}

void judge(const Facts& facts, int32_t item, const As& as, Report* report) {
    Subject who = subject_for(facts, as);
    report->count = 0;
    report->address_known = stored_address(facts, &report->address);
    for (const CheckRow& row : kChecks) {
        Check* check = &report->checks[report->count];
        check->name = row.name;
        check->explains = row.explains;
        if (row.run(Judging{facts, who, item, *report}, check)) {
            ++report->count;
        }
    }
}

void diagnose(int32_t item, const As& as, Report* report) {
    Facts facts;
    gather_facts(&facts);
    judge(facts, item, as, report);
}

}  // namespace pelkctl
