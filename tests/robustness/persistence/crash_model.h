// What storage may hold after a crash, given the operations a process made on one file and its
// directory: under the weakest model a POSIX file system keeping fsync's promise allows, and
// under an ordered one like ext4's default mode.
//
// Weak: each write (cut into the 512-byte sectors it touches, each reaching storage whole or not
// at all), the size it grows the file to, each ftruncate, each change of owner and the file's
// creation is an operation of its own, and any subset of those not yet covered by a sync may
// have reached storage. fsync covers the file's data, size and owner; fdatasync its data and
// size; neither the name a new file was created under, which only the directory's fsync covers.
// A subset is applied in the order the operations were made: storage may miss a later change to
// a place and keep an earlier one, but no file system writes an older version of a page or an
// inode over a newer one it wrote, so a change lost is a change missing from the subset.
//
// Ordered: the file's metadata (its creation, size and owner) reaches storage as a prefix of the
// order it was made in, as a journal commits it, and the data written before the last of them
// that did is there too; of the data written after it any subset may be. Every sync, of the file
// or of the directory, commits all before it (fdatasync its size changes, not a later owner).
#ifndef PELK_TESTS_PERSISTENCE_CRASH_MODEL_H
#define PELK_TESTS_PERSISTENCE_CRASH_MODEL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace model {

constexpr size_t kSector = 512;

enum class OpKind {
    kCreate,     // the file made, empty, under its name (owner: the creator's)
    kWrite,      // bytes at an offset; the file grows to their end
    kTruncate,   // the file's size set, what lies past it gone
    kOwner,      // the file's owner changed
    kFsync,      // of the file
    kFdatasync,  // of the file
    kDirSync,    // of the directory that holds its name
};

struct Op {
    OpKind kind = OpKind::kCreate;
    uint64_t offset = 0;  // kWrite: where; kTruncate: the new size
    std::vector<uint8_t> bytes;
    uid_t uid = 0;  // kCreate, kOwner
    gid_t gid = 0;
};

// A file as it stands on storage, or its absence.
struct FileState {
    bool exists = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<uint8_t> bytes;
    std::string key() const;
};

enum class Model { kWeak, kOrdered };

// Every state storage may hold after ops[0, done) were made, over the file as it stood before
// them. A crash point with more than `every` undecided pieces gets its prefixes and `random`
// seeded subsets in place of all of them. Distinct states only.
std::vector<FileState> crash_states(Model model, const FileState& before,
                                    const std::vector<Op>& ops, size_t done, unsigned seed,
                                    size_t every = 12, size_t random = 512);

// The file as the process sees it after ops[0, done): every operation applied.
FileState applied(const FileState& before, const std::vector<Op>& ops, size_t done);

std::string describe(const Op& op);

}  // namespace model

#endif  // PELK_TESTS_PERSISTENCE_CRASH_MODEL_H
