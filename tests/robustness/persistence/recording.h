// A traced child's calls on the store file, as the crash model's operations: what the persistence
// tests record and judge. A child makes calls (the item command, with its item's length set in
// nvItems first, or pelk_write) under the tracer (tests/support/tracer.h), which records each
// operation the library makes on the store file and its directory: the file's creation, write
// and pwrite with their bytes and offsets, ftruncate, fchown, fsync, fdatasync and the
// directory's fsync. One call on the store file may be given a fault: the child killed on
// entering it, or the call failing with an error the kernel could return there, without being
// made. A call on the store file the model has no operation for ends the recording with an error.
#ifndef PELK_TESTS_PERSISTENCE_RECORDING_H
#define PELK_TESTS_PERSISTENCE_RECORDING_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "crash_model.h"
#include "old_or_new.h"
#include "pelk.h"

namespace persistence {

// One call: the item command (for items 2 and 3 at `length`, set in nvItems first) or pelk_write
// of `count` records.
struct Call {
    bool command;
    int32_t item;
    int32_t is_random;
    nv_item_value value;
    int32_t length;
    nv_persist_params records[NV_TABLE_CAPACITY];
    unsigned char count;
};

// Whether the call acknowledged its table: NV_LOCKED too, since a refused write writes the table
// back and its caller takes the result to mean that a fixed address is stored.
bool succeeded(const Call& call, int32_t result);
std::string describe(const Call& call);
std::string hex(const uint8_t* bytes, size_t size);

// The store file as it stands now, read past the library, and a state put in its place.
model::FileState live_state();
void put_state(const model::FileState& state);
// A starting file with these owners and bytes, and one owned by "bluetooth".
model::FileState owned(uid_t uid, gid_t gid, const std::vector<uint8_t>& bytes);
model::FileState bluetooth_file(const std::vector<uint8_t>& bytes);

// A call's end as the tracer saw it: its result, the file as the process left it, and how many
// operations had been made by then.
struct Report {
    int32_t result;
    model::FileState view;
    size_t ops;
};

struct Recording {
    std::vector<model::Op> ops;
    std::vector<Report> reports;
};

struct Fault {
    enum class Kind { kNone, kKill, kError };
    Kind kind = Kind::kNone;
    size_t at = 0;  // the call on the store file it hits, counted from 0 in the child
    int error = 0;  // kError: the errno the call fails with
};

// A call on the store file or its directory, as a fault can hit it: its system call's number,
// whether it is on the directory, and for an open whether it may create the file.
struct Site {
    uint64_t nr;
    bool dir;
    bool creates;
};
std::string describe(const Site& site);
// The errors the kernel can return at such a call, for a fault to give it.
std::vector<int> errors_at(const Site& site);

// Runs the calls in a traced child over the store file as it stands, adding its operations and
// reports to *recording. A child killed by the fault reports the calls before it only. sites,
// when given, receives the child's calls on the store file, in order.
bool record(const std::vector<Call>& calls, const Fault& fault, Recording* recording,
            std::vector<Site>* sites, std::string* error);

// Each distinct state judged once: the library's reading of it, every write tried.
class Readings {
  public:
    const old_or_new::Reading& of(const model::FileState& state);

  private:
    std::map<std::string, old_or_new::Reading> cache_;
};

}  // namespace persistence

#endif  // PELK_TESTS_PERSISTENCE_RECORDING_H
