#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace sandbox {
namespace {

constexpr int kExitSandboxFailed = 125;

// The account files live on the scaffolding tmpfs and are bind-mounted over /etc. They are
// rewritten in place, never replaced, so the bind mounts keep showing the current text.
constexpr char kScaffoldDir[] = "/mnt";
constexpr char kAccountDir[] = "/mnt/.sandbox";
constexpr char kPasswdCopy[] = "/mnt/.sandbox/passwd";
constexpr char kGroupCopy[] = "/mnt/.sandbox/group";
constexpr char kFiller[] = "/mnt/vendor/persist/.filler";

constexpr char kUserLine[] = "bluetooth:x:1002:1003:Bluetooth:/nonexistent:/usr/sbin/nologin\n";
constexpr char kGroupLine[] = "bluetooth:x:1003:\n";

// The host's account files without any "bluetooth" entry of their own, read before /etc is
// covered. Test code, so the heap is fine here.
std::string g_passwd_base;
std::string g_group_base;

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "pelk sandbox: %s: %s\n", what, strerror(errno));
    exit(kExitSandboxFailed);
}

void check(bool ok, const char* what) {
    if (!ok) {
        die(what);
    }
}

std::string read_text(const char* path) {
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    check(fd >= 0, path);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    check(n == 0, path);
    return text;
}

void write_text(const char* path, const std::string& text, mode_t mode) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    check(fd >= 0, path);
    check(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), path);
    close(fd);
}

std::string without_bluetooth(const std::string& text) {
    std::string kept;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, end - pos);
        if (line.compare(0, 10, "bluetooth:") != 0) {
            kept += line;
            if (kept.back() != '\n') {
                kept += '\n';
            }
        }
        pos = end;
    }
    return kept;
}

void mount_tmpfs(const char* target, const char* options) {
    check(mount("tmpfs", target, "tmpfs", MS_NOSUID, options) == 0, target);
}

void bind_file(const char* source, const char* target) {
    check(mount(source, target, nullptr, MS_BIND, nullptr) == 0, target);
}

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

void remove_tree(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        check(errno == ENOENT, path);
        return;
    }
    check(nftw(path, remove_entry, 8, FTW_DEPTH | FTW_PHYS) == 0, path);
}

// As pelk.rc makes it: init's mkdir sets the mode whatever the mask.
void make_store_dir() {
    check(mkdir(kStoreDir, 0770) == 0, kStoreDir);
    check(chmod(kStoreDir, 0770) == 0, kStoreDir);
    check(chown(kStoreDir, kBluetoothUid, kBluetoothGid) == 0, kStoreDir);
}

// Empties the whole partition, whatever a test left on it, and makes the store directory again.
void clear_partition() {
    DIR* dir = opendir(kPersistDir);
    check(dir != nullptr, kPersistDir);
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            remove_tree((std::string(kPersistDir) + "/" + entry->d_name).c_str());
        }
    }
    closedir(dir);
    make_store_dir();
}

}  // namespace

void enter() {
    if (geteuid() != 0) {
        errno = EPERM;
        // An unprivileged user namespace maps a single id, so it can't hold a "bluetooth"
        // owner apart from the caller's own: the library's change of ownership would fail.
        die("must run as root, to mount a stand-in persist partition and account files in a "
            "private mount namespace");
    }
    check(unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS)");
    // Before anything is mounted: no mount made from here on may propagate to the host. In a
    // chroot whose directory is not a mount point, / can't be made private (EINVAL): the mounts
    // below would then land in the host's tree, so the sandbox stops.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        if (errno == EINVAL) {
            fprintf(stderr,
                    "pelk sandbox: / is not a mount point (a chroot?), so the sandbox can't keep "
                    "its mounts from the host's. On the host, make the chroot's directory a mount "
                    "point of its own, with what is mounted in it: mount --rbind DIR DIR; then "
                    "enter the chroot again.\n");
            exit(kExitSandboxFailed);
        }
        die("make / private");
    }

    g_passwd_base = without_bluetooth(read_text("/etc/passwd"));
    g_group_base = without_bluetooth(read_text("/etc/group"));

    mount_tmpfs(kScaffoldDir, "size=1m,mode=0755");
    check(mkdir("/mnt/vendor", 0755) == 0, "/mnt/vendor");
    check(mkdir(kPersistDir, 0755) == 0, kPersistDir);
    // Small, so that filling it takes a few writes; devices allowed so one can be planted.
    mount_tmpfs(kPersistDir, "size=64k,mode=0771");
    make_store_dir();

    check(mkdir(kAccountDir, 0755) == 0, kAccountDir);
    restore_user();
    restore_group();
    bind_file(kPasswdCopy, "/etc/passwd");
    bind_file(kGroupCopy, "/etc/group");
}

void reset() {
    remount_writable();
    umask(022);
    struct rlimit limit;
    check(getrlimit(RLIMIT_FSIZE, &limit) == 0, "getrlimit");
    limit.rlim_cur = limit.rlim_max;
    check(setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit");
    signal(SIGXFSZ, SIG_DFL);
    clear_partition();
    restore_user();
    restore_group();
}

bool read_store(std::vector<uint8_t>* bytes) {
    return read_file(kStorePath, bytes);
}

bool read_file(const char* path, std::vector<uint8_t>* bytes) {
    bytes->clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    uint8_t buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        bytes->insert(bytes->end(), buf, buf + n);
    }
    close(fd);
    return n == 0;
}

bool write_store(const std::vector<uint8_t>& bytes, mode_t mode) {
    int fd = open(kStorePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    bool ok = (bytes.empty() ||
               write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) &&
              fchmod(fd, mode) == 0 && fchown(fd, kBluetoothUid, kBluetoothGid) == 0;
    close(fd);
    return ok;
}

void remove_user() {
    write_text(kPasswdCopy, g_passwd_base, 0644);
}

void restore_user() {
    write_text(kPasswdCopy, g_passwd_base + kUserLine, 0644);
}

void remove_group() {
    write_text(kGroupCopy, g_group_base, 0644);
}

void restore_group() {
    write_text(kGroupCopy, g_group_base + kGroupLine, 0644);
}

void enlarge_group(int members) {
    std::string line = "bluetooth:x:1003:";
    for (int i = 0; i < members; ++i) {
        line += (i == 0 ? "" : ",") + std::string("member-") + std::to_string(1000 + i);
    }
    write_text(kGroupCopy, g_group_base + line + "\n", 0644);
}

void remove_dir() {
    remove_tree(kStoreDir);
}

void restore_dir() {
    make_store_dir();
}

void place_symlink(const char* target) {
    remove_tree(kStorePath);
    check(symlink(target, kStorePath) == 0, kStorePath);
}

void place_fifo() {
    remove_tree(kStorePath);
    check(mkfifo(kStorePath, 0666) == 0, kStorePath);
}

void place_dir() {
    remove_tree(kStorePath);
    check(mkdir(kStorePath, 0777) == 0, kStorePath);
}

void place_device() {
    remove_tree(kStorePath);
    // The null device: opening it has no side effect if the refusal ever regressed.
    check(mknod(kStorePath, S_IFCHR | 0666, makedev(1, 3)) == 0, kStorePath);
}

void fill_partition() {
    int fd = open(kFiller, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, kFiller);
    static const char block[4096] = {};
    while (write(fd, block, sizeof(block)) > 0) {
    }
    check(errno == ENOSPC, kFiller);
    close(fd);
}

void remount_read_only() {
    check(mount(nullptr, kPersistDir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
          "remount read-only");
}

void remount_writable() {
    check(mount(nullptr, kPersistDir, nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0,
          "remount writable");
}

void limit_file_size(off_t bytes) {
    struct rlimit limit;
    check(getrlimit(RLIMIT_FSIZE, &limit) == 0, "getrlimit");
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    check(setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit");
}

int run(const std::vector<const char*>& argv, std::string* output) {
    // The arguments are laid out before the fork: a child of a process with other threads may
    // make only async-signal-safe calls, and an allocation could wait for ever on a lock another
    // thread held at the fork (the power-cut test runs its replays on several threads).
    std::vector<char*> args;
    for (const char* arg : argv) {
        args.push_back(const_cast<char*>(arg));
    }
    args.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(output != nullptr ? out[1] : null, 1);
        dup2(null, 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    char buf[256];
    ssize_t n;
    while (pid > 0 && (n = read(out[0], buf, sizeof(buf))) > 0) {
        if (output != nullptr) {
            output->append(buf, static_cast<size_t>(n));
        }
    }
    close(out[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

Ext4Partition::~Ext4Partition() {
    unmount();
}

bool Ext4Partition::mount(std::string* error) {
    auto fail = [&](const std::string& what) {
        *error = what + (errno != 0 ? std::string(": ") + strerror(errno) : std::string());
        unmount();
        return false;
    };
    errno = 0;
    char dir[] = "/tmp/pelk-ext4.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return fail("mkdtemp");
    }
    dir_ = dir;
    image_ = dir_ + "/persist.img";
    // A small partition with its inode tables and journal written out now, so that no lazy
    // initialisation runs in the background while a test looks at the image.
    std::string block_size = std::to_string(block_size_);
    if (run({"mkfs.ext4", "-q", "-F", "-b", block_size.c_str(), "-E",
             "lazy_itable_init=0,lazy_journal_init=0", "-J", "size=4", image_.c_str(), "16M"}) !=
        0) {
        return fail("mkfs.ext4 " + image_);
    }
    std::string disk = image_;
    if (recorder_ != nullptr && !start_recorder(&disk)) {
        return fail(std::string("starting ") + recorder_);
    }
    std::string device;
    std::vector<const char*> attach = {"losetup", "-f", "--show", disk.c_str()};
    if (recorder_ != nullptr) {
        attach.push_back("--direct-io=on");
    }
    if (run(attach, &device) != 0 || device.empty()) {
        return fail("losetup -f --show " + disk);
    }
    device_ = device.substr(0, device.find('\n'));
    // The journal's periodic commit is put off past any test's length: a power cut then finds
    // only what a caller forced to storage (an fsync of its own or of another file), the same
    // on every run. Under the default 5 seconds the same states would depend on timing.
    if (::mount(device_.c_str(), kPersistDir, "ext4", MS_NOSUID | MS_NODEV, "commit=600") != 0) {
        return fail("mount " + device_);
    }
    mounted_ = true;
    if (mkdir(kStoreDir, 0770) != 0 || chown(kStoreDir, kBluetoothUid, kBluetoothGid) != 0) {
        return fail(std::string("mkdir ") + kStoreDir);
    }
    int fd = open(kPersistDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool synced = fd >= 0 && syncfs(fd) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return synced || fail("syncfs " + std::string(kPersistDir));
}

bool Ext4Partition::unmount() {
    bool ok = true;
    if (mounted_) {
        ok = umount2(kPersistDir, 0) == 0;
        mounted_ = !ok;
    }
    if (!device_.empty() && !mounted_) {
        ok = run({"losetup", "-d", device_.c_str()}) == 0 && ok;
        device_.clear();
    }
    if (!mounted_) {
        ok = stop_recorder() && ok;
    }
    if (!image_.empty()) {
        unlink(image_.c_str());
        image_.clear();
    }
    if (!dir_.empty() && !mounted_) {
        nftw(dir_.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
        dir_.clear();
    }
    return ok;
}

bool Ext4Partition::start_recorder(std::string* disk) {
    log_ = dir_ + "/device.log";
    std::string served = dir_ + "/served";
    if (mkdir(served.c_str(), 0700) != 0) {
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execl(recorder_, recorder_, image_.c_str(), log_.c_str(), served.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        return false;
    }
    recorder_pid_ = pid;
    served_ = served;
    // Ready once its file shows at the mount point; a recorder that ended is not waited for.
    *disk = served + "/disk";
    for (int tries = 0; tries < 5000; ++tries) {
        struct stat st;
        if (stat(disk->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            return true;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            recorder_pid_ = -1;
            return false;
        }
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// The loop device has let go of the file by now (detached, or never attached). The recorder's
// mount is taken away, lazily if something still holds it, which also ends the recorder; one
// that doesn't end is killed.
bool Ext4Partition::stop_recorder() {
    bool ok = true;
    if (!served_.empty()) {
        ok = umount2(served_.c_str(), 0) == 0 || umount2(served_.c_str(), MNT_DETACH) == 0;
        served_.clear();
    }
    if (recorder_pid_ > 0) {
        int status = 0;
        pid_t got = 0;
        for (int tries = 0; tries < 2000 && (got = waitpid(recorder_pid_, &status, WNOHANG)) == 0;
             ++tries) {
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
        if (got == 0) {
            kill(recorder_pid_, SIGKILL);
            waitpid(recorder_pid_, &status, 0);
            ok = false;
        }
        ok = ok && got == recorder_pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        recorder_pid_ = -1;
    }
    return ok;
}

int Ext4Partition::device_stat(unsigned long long (&fields)[kDeviceStatFields]) const {
    std::string stat = "/sys/block/" + device_.substr(device_.rfind('/') + 1) + "/stat";
    FILE* f = fopen(stat.c_str(), "re");
    int got = 0;
    if (f != nullptr) {
        while (got < kDeviceStatFields && fscanf(f, "%llu", &fields[got]) == 1) {
            ++got;
        }
        fclose(f);
    }
    return got;
}

bool Ext4Partition::wait_idle() const {
    for (int tries = 0; tries < 5000; ++tries) {
        unsigned long long fields[kDeviceStatFields] = {};
        if (device_stat(fields) >= 9 && fields[8] == 0) {
            return true;
        }
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

}  // namespace sandbox
