// The store file's format and the bounds drawn from it, in one place: the library's reader and
// writer, pelkctl, the benchmark and the tests all take them from here. It is shared source, not
// an export: nothing here is a symbol of libpelk.so.
//
// A record is a 3-byte header (the low 8 bits of item_id and of locked, and the value's length)
// followed by its value; records stand one after another from offset 0, with nothing between and
// nothing around them. The data ends at the first point at which a whole header can no longer be
// read, or at a header of three zero bytes behind a record.
#ifndef PELK_STORE_STORE_FORMAT_H
#define PELK_STORE_STORE_FORMAT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "pelk.h"

namespace pelk {

constexpr size_t kHeaderSize = 3;
static_assert(sizeof(nv_persist_params::value) == NV_VALUE_MAX, "a value's room is NV_VALUE_MAX");

// The longest table: every record of a full table at its longest value, 40 bytes. The writer takes
// no table longer, and no state a write of the library leaves on storage is longer.
constexpr size_t kLongestTable = NV_TABLE_CAPACITY * (kHeaderSize + NV_VALUE_MAX);

// The most headers one read takes, skipped ones included: as many as the longest table holds, so
// that the bound never stops short on a table the library wrote.
constexpr int kMaxHeaders = static_cast<int>(kLongestTable / kHeaderSize);

// The furthest the reader's walk can reach into a file, which its one read call asks for:
// kMaxHeaders headers, each followed by the longest value a length byte can give (a skipped
// record's), and one more header, which tells whether data was left behind. 3,357 bytes, so a
// file of any size costs the same read; a file the library wrote is at most kLongestFill.
constexpr size_t kReadReach = kMaxHeaders * (kHeaderSize + UINT8_MAX) + kHeaderSize;

// The furthest a write reaches: the longest table and one header of zeros behind it, the mark
// that ends the data behind a record (judge_header). A write over a longer file fills that far, so
// that the old bytes behind its table read as nothing until they are cut off.
constexpr size_t kLongestFill = kLongestTable + kHeaderSize;

// What the reader makes of a whole header, given how many headers it has read before this one and
// how many records it has kept.
enum class HeaderVerdict {
    kEndOfData,     // not read: three zero bytes behind a record end the data; nothing is left
    kKeep,          // a record of the table
    kSkipTooLong,   // read past, not stored: a value above the 7-byte room
    kSkipItemZero,  // read past, not stored: there is no item 0
    kStopAtBound,   // not read: the header bound is reached, and data is left behind
    kStopAtFifth,   // not read: the table is full, and data is left behind
};

// A stop leaves the rest of the file unread: the table is then not all the file holds.
inline bool stops(HeaderVerdict verdict) {
    return verdict == HeaderVerdict::kStopAtBound || verdict == HeaderVerdict::kStopAtFifth;
}

// Three zero bytes behind a record end the data: they are what every state a write of the library
// leaves behind its table holds (the zeros of a growth, the zeros of a shrink before its cut), and
// the old bytes past them, which the cut takes off, must never be read as records. The mark comes
// before the bounds, so that a full table or the 13th header followed by it leaves nothing
// behind. Before any record, zeros are no mark: no write of the library leaves them there, and a
// file damaged at its start reads past them to a fixed address behind. A skipped record is read
// past rather than ending the data: a fixed address stored behind it must still be seen, or the
// next write through the item command would replace it. There is no item 0; left out of the
// table, such a record is never written back. A whole header past the bound, or past the fourth
// record (the table has no room for a fifth), is one only a damaged or foreign file holds.
inline HeaderVerdict judge_header(const uint8_t* header, int headers_before, int kept) {
    if (kept > 0 && header[0] == 0 && header[1] == 0 && header[2] == 0) {
        return HeaderVerdict::kEndOfData;
    }
    if (headers_before == kMaxHeaders) {
        return HeaderVerdict::kStopAtBound;
    }
    if (kept == NV_TABLE_CAPACITY) {
        return HeaderVerdict::kStopAtFifth;
    }
    if (header[2] > NV_VALUE_MAX) {
        return HeaderVerdict::kSkipTooLong;
    }
    if (header[0] == 0) {
        return HeaderVerdict::kSkipItemZero;
    }
    return HeaderVerdict::kKeep;
}

// One step of the reader's walk over bytes held in memory, a file's first size bytes: the header
// at *pos judged as judge_header does, given the headers before it and the records kept. A header
// read and skipped or kept moves *pos past its value, or to size where the file cuts the value
// short; one that ends or stops the data leaves *pos on it. False when no whole header is left.
struct WalkStep {
    HeaderVerdict verdict;
    size_t header_at;  // where the header stands
    bool value_cut;    // its value runs past the bytes' end
};

inline bool walk_step(const uint8_t* bytes, size_t size, size_t* pos, int headers_before, int kept,
                      WalkStep* step) {
    if (size - *pos < kHeaderSize) {
        return false;
    }
    step->header_at = *pos;
    step->verdict = judge_header(bytes + *pos, headers_before, kept);
    step->value_cut = false;
    if (step->verdict == HeaderVerdict::kEndOfData || stops(step->verdict)) {
        return true;
    }
    size_t value_at = *pos + kHeaderSize;
    size_t length = bytes[*pos + 2];
    step->value_cut = size - value_at < length;
    *pos = step->value_cut ? size : value_at + length;
    return true;
}

// The size of one record in the file.
inline size_t record_size(const nv_persist_params& record) {
    return kHeaderSize + record.length;
}

// Lays count records out as they stand in the file, one after another, into buf, and returns their
// total size. The caller has checked the count (at most NV_TABLE_CAPACITY) and every length (at
// most NV_VALUE_MAX), so the table fits in the buffer's kLongestTable bytes.
template <size_t N>
inline size_t encode_table(const nv_persist_params* table, unsigned count, uint8_t (&buf)[N]) {
    static_assert(N >= kLongestTable, "the buffer holds the longest table");
    size_t end = 0;
    for (unsigned i = 0; i < count; ++i) {
        const nv_persist_params& record = table[i];
        buf[end] = static_cast<uint8_t>(record.item_id);
        buf[end + 1] = static_cast<uint8_t>(record.locked);
        buf[end + 2] = record.length;
        memcpy(buf + end + kHeaderSize, record.value, record.length);
        end += record_size(record);
    }
    return end;
}

}  // namespace pelk

#endif  // PELK_STORE_STORE_FORMAT_H
