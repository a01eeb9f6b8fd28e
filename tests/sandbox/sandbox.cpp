#include "sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
const PersistFileSystem* g_persist = &kPersistFileSystems[0];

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
// The lost+found that mkfs.ext4 makes stays, as on a device's persist.
void clear_partition() {
    DIR* dir = opendir(kPersistDir);
    check(dir != nullptr, kPersistDir);
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0 &&
            strcmp(entry->d_name, "lost+found") != 0) {
            remove_tree((std::string(kPersistDir) + "/" + entry->d_name).c_str());
        }
    }
    closedir(dir);
    make_store_dir();
}

const PersistFileSystem* find_file_system(const char* name) {
    for (const PersistFileSystem& fs : kPersistFileSystems) {
        if (strcmp(fs.name, name) == 0) {
            return &fs;
        }
    }
    return nullptr;
}

[[noreturn]] void refuse_persist(const std::string& why) {
    fprintf(stderr, "pelk sandbox: persist on %s: %s\n", g_persist->name, why.c_str());
    exit(kExitSandboxFailed);
}

void choose_persist() {
    const char* wanted = getenv(kPersistVariable);
    if (wanted == nullptr || *wanted == '\0') {
        return;
    }
    g_persist = find_file_system(wanted);
    if (g_persist != nullptr) {
        return;
    }
    std::string names;
    for (const PersistFileSystem& fs : kPersistFileSystems) {
        names += std::string(names.empty() ? "" : ", ") + fs.name;
    }
    fprintf(stderr, "pelk sandbox: %s=%s: persist can be on %s only\n", kPersistVariable, wanted,
            names.c_str());
    exit(kExitSandboxFailed);
}

bool kernel_has(const char* fs) {
    std::string known = read_text("/proc/filesystems");
    return known.find(std::string("\t") + fs + "\n") != std::string::npos;
}

bool on_path(const char* program) {
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    for (size_t pos = 0; pos <= dirs.size();) {
        size_t end = dirs.find(':', pos);
        end = end == std::string::npos ? dirs.size() : end;
        std::string candidate = dirs.substr(pos, end - pos) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        pos = end + 1;
    }
    return false;
}

// A loop device attached to backing, for the life of its last user: with autoclear set, the
// kernel detaches it once the last descriptor is closed and the partition on it unmounted, which
// the end of the mount namespace does however the process ends, even killed. Returns the
// device's descriptor and its path in *path.
int attach_loop(int backing, std::string* path) {
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    check(control >= 0, "/dev/loop-control");
    // Another process may take the free device between the question and the attach.
    for (int tries = 0; tries < 100; ++tries) {
        int number = ioctl(control, LOOP_CTL_GET_FREE);
        check(number >= 0, "LOOP_CTL_GET_FREE");
        *path = "/dev/loop" + std::to_string(number);
        int fd = open(path->c_str(), O_RDWR | O_CLOEXEC);
        check(fd >= 0, path->c_str());
        struct loop_config config = {};
        config.fd = static_cast<__u32>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            close(control);
            return fd;
        }
        int error = errno;
        close(fd);
        errno = error;
        check(errno == EBUSY, "LOOP_CONFIGURE");
    }
    die("no free loop device");
}

// Puts persist on a fresh image of a block file system. The image lives in memory, in a file of
// no name whose one reference is the loop device's, so there is nothing to remove afterwards and
// nothing for the host's disk to write.
void mount_block_persist() {
    const PersistFileSystem& fs = *g_persist;
    if (!kernel_has(fs.name)) {
        run({"modprobe", "-q", fs.name});
        if (!kernel_has(fs.name)) {
            refuse_persist(std::string("this kernel has no ") + fs.name + " (not in " +
                           "/proc/filesystems, and modprobe " + fs.name +
                           " did not load it): choose another with " + kPersistVariable);
        }
    }
    if (!on_path(fs.mkfs)) {
        refuse_persist(std::string(fs.mkfs) + " not found: install Debian's " + fs.package +
                       " (sh deps/install.sh default)");
    }
    int image = memfd_create("pelk-persist", MFD_CLOEXEC);
    check(image >= 0, "memfd_create");
    check(ftruncate(image, static_cast<off_t>(fs.image_mib) << 20) == 0, "sizing the image");
    std::string device;
    int loop = attach_loop(image, &device);
    close(image);
    std::vector<const char*> argv = {fs.mkfs};
    for (const char* option : fs.options) {
        if (option != nullptr) {
            argv.push_back(option);
        }
    }
    argv.push_back(device.c_str());
    if (run(argv) != 0) {
        refuse_persist(std::string(fs.mkfs) + " " + device + " failed");
    }
    // Devices allowed, as on the tmpfs, so that one can be planted.
    check(mount(device.c_str(), kPersistDir, fs.name, MS_NOSUID, nullptr) == 0, kPersistDir);
    close(loop);
    check(chmod(kPersistDir, 0771) == 0, kPersistDir);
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
    choose_persist();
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
    if (g_persist->mkfs == nullptr) {
        // Small, so that filling it takes a few writes; devices allowed so one can be planted.
        mount_tmpfs(kPersistDir, "size=64k,mode=0771");
    } else {
        mount_block_persist();
    }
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

const PersistFileSystem& persist_file_system() {
    return *g_persist;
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

// Most of the space is taken by allocation alone, which a block file system does without writing
// (hundreds of MiB on xfs); each refused size is halved, down to what a few writes take.
void fill_partition() {
    int fd = open(kFiller, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, kFiller);
    // What an earlier test removed is free only once committed (btrfs): else it would come free
    // behind the filler, and the partition be full no longer.
    check(syncfs(fd) == 0, kFiller);
    struct statvfs space;
    check(fstatvfs(fd, &space) == 0, kFiller);
    off_t end = 0;
    for (off_t size = static_cast<off_t>(space.f_bfree * space.f_frsize); size >= (1 << 20);) {
        if (fallocate(fd, 0, end, size) == 0) {
            end += size;
        } else {
            check(errno == ENOSPC, kFiller);
            size /= 2;
        }
    }
    static const char block[4096] = {};
    ssize_t n;
    while ((n = pwrite(fd, block, sizeof(block), end)) > 0) {
        end += n;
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
    // The options persist on ext4 is made with, in this block size.
    const PersistFileSystem& ext4 = *find_file_system("ext4");
    std::string block_size = std::to_string(block_size_);
    std::vector<const char*> argv = {ext4.mkfs};
    for (const char* option : ext4.options) {
        if (option != nullptr) {
            argv.push_back(strcmp(argv.back(), "-b") == 0 ? block_size.c_str() : option);
        }
    }
    std::string size = std::to_string(ext4.image_mib) + "M";
    argv.push_back(image_.c_str());
    argv.push_back(size.c_str());
    if (run(argv) != 0) {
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
