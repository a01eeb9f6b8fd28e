/*
 * Turns a recorded log of device writes and flushes into the disk images a power cut could leave.
 * The log is parsed into its writes and, for each flush, the number of writes before it. Those
 * counts split the writes into spans: everything before a span is taken as stored, while the
 * span's own writes may be kept, dropped or torn. A state names writes by their index in the log,
 * so building its image needs the same log it was enumerated from, laid over a base image.
 */
#include "crash_states.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "recorder/block_log.h"

namespace crash {

// Takes just the first end bytes, which must stop on an entry boundary. Entries are appended
// without emptying log first, and those parsed before a failure stay in it.
bool read_log(const std::string& path, uint64_t end, DeviceLog* log, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "can't open " + path;
        return false;
    }
    std::vector<uint8_t> data(end);
    ssize_t got = pread(fd, data.data(), data.size(), 0);
    close(fd);
    if (got != static_cast<ssize_t>(end)) {
        *error = "the log " + path + " is shorter than " + std::to_string(end) + " bytes";
        return false;
    }
    uint64_t at = 0;
    while (at < end) {
        block_log::Entry entry;
        if (end - at < sizeof(entry)) {
            *error = "the log ends inside an entry";
            return false;
        }
        // Copied out, not cast in place: payloads of varying length may leave an entry unaligned.
        std::copy(data.begin() + at, data.begin() + at + sizeof(entry),
                  reinterpret_cast<uint8_t*>(&entry));
        uint64_t next = at + sizeof(entry) + (entry.kind == block_log::kWrite ? entry.length : 0);
        if (next > end || (entry.kind != block_log::kWrite && entry.kind != block_log::kFlush)) {
            *error = "a damaged log entry at " + std::to_string(at);
            return false;
        }
        if (entry.kind == block_log::kWrite) {
            log->writes.push_back(
                {entry.offset,
                 std::vector<uint8_t>(data.begin() + at + sizeof(entry), data.begin() + next)});
        } else {
            // Entries write, write, flush, write, flush give flushed = {2, 3}.
            log->flushed.push_back(log->writes.size());
            log->flush_at.push_back(at);
        }
        at = next;
    }
    return true;
}

// Leaves out until and how, so a span kept whole and the next span with none kept share a key,
// such as "5".
std::string State::key() const {
    std::string text = std::to_string(kept);
    for (size_t i : extra) {
        text += "," + std::to_string(i);
    }
    if (torn != SIZE_MAX) {
        text += ",torn " + std::to_string(torn) + ":" + std::to_string(torn_bytes);
    }
    return text;
}

std::vector<State> crash_states(const DeviceLog& log, uint64_t from, uint64_t end, unsigned seed,
                                int random) {
    // Span s runs from flush s - 1 (span 0: from the start) to flush s (the last: to the end).
    size_t first = 0;
    // Skips spans closed by a flush at or before from: with flushes at 100 and 300, from = 100
    // starts at span 1, from = 99 at span 0.
    for (size_t f = 0; f < log.flush_at.size() && log.flush_at[f] <= from; ++f) {
        first = f + 1;
    }
    std::mt19937 rng(seed);
    std::vector<State> states;
    for (size_t s = first; s <= log.flushed.size(); ++s) {
        // With flushed = {3, 5} and 7 writes, span 1 has kept = 3 and stop = 5, leaving writes 3
        // and 4 undecided.
        size_t kept = s == 0 ? 0 : log.flushed[s - 1];
        size_t stop = s < log.flushed.size() ? log.flushed[s] : log.writes.size();
        uint64_t until = s < log.flush_at.size() ? log.flush_at[s] : end;
        size_t count = stop - kept;
        auto add = [&](size_t prefix, std::vector<size_t> extra, size_t torn, uint32_t bytes,
                       std::string how) {
            State state;
            state.kept = kept + prefix;
            state.extra = std::move(extra);
            state.torn = torn;
            state.torn_bytes = bytes;
            state.until = until;
            state.how = "span " + std::to_string(s) + " (" + std::to_string(count) +
                        " writes after flush " + std::to_string(s) + "): " + how;
            states.push_back(state);
        };
        for (size_t prefix = 0; prefix <= count; ++prefix) {
            add(prefix, {}, SIZE_MAX, 0,
                prefix == 0 ? std::string("none kept")
                            : "first " + std::to_string(prefix) + " kept");
        }
        // Tears the first write not kept, halfway and rounded down: 5 sectors keep 2. A write of
        // one sector can't tear.
        for (size_t prefix = 0; prefix < count; ++prefix) {
            const DeviceWrite& last = log.writes[kept + prefix];
            uint32_t sectors = static_cast<uint32_t>(last.bytes.size() / kSector);
            if (sectors >= 2) {
                add(prefix, {}, kept + prefix, sectors / 2 * kSector,
                    "first " + std::to_string(prefix) + " kept, the next torn after " +
                        std::to_string(sectors / 2) + " of its " + std::to_string(sectors) +
                        " sectors");
            }
        }
        // Every subset when there are few (the prefixes are among them already), else some.
        const bool every = count < 16 && (size_t{1} << count) <= static_cast<size_t>(random);
        const size_t subsets = every ? (size_t{1} << count) : static_cast<size_t>(random);
        // Below two writes the prefixes are already all the subsets. With random = 512, 9 writes
        // get every subset and 10 get 512 seeded draws.
        for (size_t r = 0; count >= 2 && r < subsets; ++r) {
            size_t mask = every ? r : static_cast<size_t>(rng());
            // A prefix has its low bits set without a gap: 0b0111 & 0b1000 is 0, but 0b0101 &
            // 0b0110 is not.
            bool prefix = ((mask + 1) & mask) == 0 && mask < (size_t{1} << count);
            if (every && prefix) {
                continue;
            }
            std::vector<size_t> extra;
            std::string how = "kept of them:";
            for (size_t i = 0; i < count; ++i) {
                if ((mask >> i) & 1) {
                    extra.push_back(kept + i);
                    how += " " + std::to_string(i + 1);
                }
            }
            add(0, extra, SIZE_MAX, 0, how);
        }
    }
    return states;
}

BaseImage sparse_image(const std::vector<uint8_t>& bytes) {
    constexpr size_t kBlock = 4096;
    static const uint8_t kZeros[kBlock] = {};
    BaseImage base;
    base.size = bytes.size();
    // All-zero blocks are dropped, so base.size must carry the length. The last block may be
    // short: 10000 bytes end in one of 1808.
    for (size_t at = 0; at < bytes.size(); at += kBlock) {
        size_t n = std::min(kBlock, bytes.size() - at);
        if (memcmp(bytes.data() + at, kZeros, n) != 0) {
            base.blocks.push_back(
                {at, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + n)});
        }
    }
    return base;
}

// Sparse: the image is mostly zeros, and writing all of it for every state would cost the test
// more than e2fsck does.
bool write_image(const BaseImage& base, const DeviceLog& log, const State& state,
                 const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(base.size)) == 0;
    auto put = [&](const DeviceWrite& w, size_t length) {
        // The bound keeps a write from growing the image past the device's size. After one
        // failure, later puts do nothing.
        ok = ok && w.offset + length <= base.size &&
             pwrite(fd, w.bytes.data(), length, static_cast<off_t>(w.offset)) ==
                 static_cast<ssize_t>(length);
    };
    for (const DeviceWrite& block : base.blocks) {
        put(block, block.bytes.size());
    }
    // Log order matters here: where writes overlap, the later one must win. Extra indices ascend
    // and follow the kept ones for the same reason.
    for (size_t i = 0; i < state.kept; ++i) {
        put(log.writes[i], log.writes[i].bytes.size());
    }
    for (size_t i : state.extra) {
        put(log.writes[i], log.writes[i].bytes.size());
    }
    if (state.torn != SIZE_MAX) {
        put(log.writes[state.torn], state.torn_bytes);
    }
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

}  // namespace crash
