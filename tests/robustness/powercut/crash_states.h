// Crash states of a recorded block device: what storage with a volatile write cache may hold
// when power goes. Every write the device had before a flush is kept; of the writes after the
// last flush, any may be lost, kept or (the last one kept) torn after its first sectors.
#ifndef PELK_TESTS_POWERCUT_CRASH_STATES_H
#define PELK_TESTS_POWERCUT_CRASH_STATES_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace crash {

constexpr uint32_t kSector = 512;

struct DeviceWrite {
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

// The recorder's log up to a point: the writes in order, and for each flush the number of writes
// before it and its place in the log (in bytes, as the log's size was when it came).
struct DeviceLog {
    std::vector<DeviceWrite> writes;
    std::vector<size_t> flushed;
    std::vector<uint64_t> flush_at;
};

// Reads the log's first `end` bytes; false, with the reason, when it can't or ends mid-entry.
bool read_log(const std::string& path, uint64_t end, DeviceLog* log, std::string* error);

struct State {
    size_t kept;                // writes 0 to kept - 1, all kept
    std::vector<size_t> extra;  // and these of the later ones, in order
    size_t torn = SIZE_MAX;     // and this one, its first torn_bytes only
    uint32_t torn_bytes = 0;
    // The latest point of the log the cut can have come at (its size then): the next flush's
    // place, or the log's end. A write acknowledged before it must be in the state.
    uint64_t until;
    std::string how;
    // Same content, same key: each key is replayed once.
    std::string key() const;
};

// The states of every span between two flushes from the last flush at or before `from` on: the
// writes of the span none, each prefix, each prefix with its last write torn to half its sectors,
// and every other subset when there are no more than `random`, else `random` seeded ones.
std::vector<State> crash_states(const DeviceLog& log, uint64_t from, uint64_t end, unsigned seed,
                                int random);

// The device's image before the log: its size, and its blocks that are not all zeros.
struct BaseImage {
    uint64_t size = 0;
    std::vector<DeviceWrite> blocks;
};
BaseImage sparse_image(const std::vector<uint8_t>& bytes);

// Writes the device's image in that state to path, sparse: the base with the state's writes
// applied in order.
bool write_image(const BaseImage& base, const DeviceLog& log, const State& state,
                 const std::string& path);

}  // namespace crash

#endif  // PELK_TESTS_POWERCUT_CRASH_STATES_H
