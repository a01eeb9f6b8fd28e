// A stand-in for the device platform the library expects: the directory
// "/mnt/vendor/persist/bluetooth" on a persist partition of its own, and a user and a group
// "bluetooth". It lives in a private mount namespace of the calling process, so the host's
// /mnt, /etc/passwd and /etc/group are never touched.
//
// A test binary enters it from its own main(), before any thread starts; that also serves a
// binary run under a user-mode emulator, which can't start a foreign launcher. Programs that are
// not tests run under the pelk-sandbox launcher, which enters it and then executes them.
#ifndef PELK_TESTS_SANDBOX_SANDBOX_H
#define PELK_TESTS_SANDBOX_SANDBOX_H

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace sandbox {

// The ids of the stand-in user and group "bluetooth": distinct, so that a change of ownership
// with the two swapped can't pass. (The target's ids are the platform's business.)
constexpr unsigned kBluetoothUid = 1002;
constexpr unsigned kBluetoothGid = 1003;

// The persist partition: a small tmpfs of its own, so that filling it is quick, or, as a device
// has it, a fresh image of a block file system on a loop device, named by PELK_SANDBOX_PERSIST
// (see kPersistFileSystems).
constexpr char kPersistDir[] = "/mnt/vendor/persist";
constexpr char kStoreDir[] = "/mnt/vendor/persist/bluetooth";
constexpr char kStorePath[] = "/mnt/vendor/persist/bluetooth/.pelk.bin";

// The file systems persist may be on, chosen by the variable PELK_SANDBOX_PERSIST (unset or
// empty: the first, tmpfs). A block file system gets a fresh sparse image, small so that filling
// it stays quick, at or just above the least its mkfs accepts (mkfs.xfs refuses less than
// 300 MiB, mkfs.btrfs less than 109 MiB, and mkfs.f2fs 1.15 crashes at 16 MiB and refuses 32 and
// 40), made by its mkfs with the options given, the device's path last. Where file systems answer a
// full partition differently, the tests ask the record what this one does.
struct PersistFileSystem {
    const char* name;
    const char* mkfs;     // nullptr for tmpfs
    const char* package;  // the Debian package mkfs comes from
    unsigned image_mib;
    const char* options[8];
    // A new file takes a block of its own (an inode chunk, a node block), so a full partition
    // refuses its creation.
    bool creation_needs_a_block;
    // A rewrite inside a file's block is written elsewhere (copy on write), so a full partition
    // refuses it.
    bool rewrite_needs_a_block;
};
constexpr char kPersistVariable[] = "PELK_SANDBOX_PERSIST";
inline constexpr PersistFileSystem kPersistFileSystems[] = {
    {"tmpfs", nullptr, nullptr, 0, {}, false, false},
    // 4 KiB blocks, as a device's build makes them, and the whole layout written at once, so
    // that no lazy initialisation runs in the background while a test looks at the partition.
    {"ext4",
     "mkfs.ext4",
     "e2fsprogs",
     16,
     {"-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0", "-J", "size=4"},
     false,
     false},
    {"xfs", "mkfs.xfs", "xfsprogs", 300, {"-q", "-f"}, true, false},
    {"btrfs", "mkfs.btrfs", "btrfs-progs", 128, {"-q", "-f"}, false, true},
    {"f2fs", "mkfs.f2fs", "f2fs-tools", 64, {"-q", "-f"}, true, false},
};

// Enters the sandbox. Single-threaded callers only. On failure prints why to standard error and
// exits with status 125: a test never runs outside the sandbox, and never skips silently.
void enter();

// The file system persist is on, once entered.
const PersistFileSystem& persist_file_system();

// Puts the platform back as enter() left it: no store file, the directory present and
// writable, both accounts present, the partition not full, no file-size limit, mask 022.
void reset();

// The store file's bytes, read and written past the library: false when that fails. A file
// written here stands as a device that wrote it earlier would have it: owned by "bluetooth",
// with the given mode.
bool read_store(std::vector<uint8_t>* bytes);
bool write_store(const std::vector<uint8_t>& bytes, mode_t mode);
// Any file's bytes, as read_store reads the store file's.
bool read_file(const char* path, std::vector<uint8_t>* bytes);

// The accounts, taken away and given back one at a time.
void remove_user();
void restore_user();
void remove_group();
void restore_group();
// The group "bluetooth" with this many members, of 12 bytes each in its entry: 400 make it
// larger than 4 KiB, 150 about 2 KiB.
void enlarge_group(int members);

// The store directory, removed with all it holds, and made again empty.
void remove_dir();
void restore_dir();

// Something other than a regular file at the store file's path.
void place_symlink(const char* target);
void place_fifo();
void place_dir();
void place_device();

// Fills the persist partition so that no further block can be allocated on it.
void fill_partition();

// The persist partition made read-only, and writable again.
void remount_read_only();
void remount_writable();

// Lowers this process's file-size limit. SIGXFSZ stays at its default action, as in a host that
// never touched it, so a call that crosses the limit ends the process: run such calls in a child
// (run_with_file_size_limit in tests/support).
void limit_file_size(off_t bytes);

// Runs a program (looked up on PATH) with its output discarded, or its standard output kept in
// *output; returns its exit status, or -1 when it could not be run or did not exit. Safe to call
// from several threads at once.
int run(const std::vector<const char*>& argv, std::string* output = nullptr);

// The device's own kind of persist partition for as long as this lives: a fresh ext4 image on a
// loop device, mounted over the tmpfs one, with the store directory made on it and on disk. On
// destruction it is unmounted, the loop device detached by its name and the image removed, so
// the tmpfs partition shows again. Needs e2fsprogs and losetup.
//
// Given a recorder (a program run as "RECORDER IMAGE LOG MOUNTPOINT" that serves the image as
// MOUNTPOINT/disk through FUSE and logs what it is asked to do), the loop device is attached to
// that file with direct I/O instead, so that every write and flush of the device reaches the
// recorder as it is made; the image then stays as made, and the log says what followed. On
// every path out the loop device is detached before the recorder's mount is taken away and the
// recorder ended. Needs /dev/fuse too.
//
// The blocks are 4 KiB unless block_size says otherwise (in bytes, as mkfs.ext4 takes it); a
// small partition made by a device's build may have 1 KiB ones.
class Ext4Partition {
  public:
    explicit Ext4Partition(const char* recorder = nullptr, unsigned block_size = 4096)
        : recorder_(recorder), block_size_(block_size) {}
    Ext4Partition(const Ext4Partition&) = delete;
    Ext4Partition& operator=(const Ext4Partition&) = delete;
    ~Ext4Partition();

    // false, with the reason in *error, when any step fails; what was set up is undone then.
    // The journal commits only when something forces it (see sandbox.cpp).
    bool mount(std::string* error);
    // Unmounts and detaches now (as the destructor would); false when a step fails.
    bool unmount();

    // The private directory holding the image; the caller may put its own files there.
    const std::string& dir() const {
        return dir_;
    }
    const std::string& image() const {
        return image_;
    }
    const std::string& device() const {
        return device_;
    }
    // The recorder's log ("" without a recorder).
    const std::string& log() const {
        return log_;
    }
    bool mounted() const {
        return mounted_;
    }
    // The loop device's counters (/sys/block/loopN/stat, in the kernel's order: reads, then
    // writes from field 5, requests in flight as field 9, flushes from field 16) into fields;
    // returns how many were read.
    static constexpr int kDeviceStatFields = 17;
    int device_stat(unsigned long long (&fields)[kDeviceStatFields]) const;
    // Waits until the loop device has no request in flight, so that the image holds all the
    // partition has written so far; false after a few seconds without.
    bool wait_idle() const;

  private:
    bool start_recorder(std::string* disk);
    bool stop_recorder();

    const char* recorder_;
    unsigned block_size_;
    std::string dir_;
    std::string image_;
    std::string device_;
    std::string log_;
    std::string served_;  // the recorder's mount point, while it is mounted
    pid_t recorder_pid_ = -1;
    bool mounted_ = false;
};

}  // namespace sandbox

#endif  // PELK_TESTS_SANDBOX_SANDBOX_H
