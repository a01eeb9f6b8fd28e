/*
 * Lists the file states a crash may leave after the first operations of a recorded run, under
 * either of two storage models. The operations are cut into pieces in log order, the model settles
 * which pieces must be on storage and which are in doubt, and subsets of the doubtful ones are
 * tried. Each choice is replayed in log order over the state before the run, and states that come
 * out alike are returned once. The weak model lets pieces land independently until a sync covers
 * them, while the ordered one keeps metadata to a prefix of the log and ties data to it.
 */
#include "crash_model.h"

#include <stdio.h>

#include <algorithm>
#include <random>
#include <set>

namespace model {
namespace {

// What one operation does to storage, cut into the parts that reach it independently.
enum class PieceKind { kCreate, kData, kExtend, kTruncate, kOwner };

// What offset means depends on the kind: where the bytes land for kData, the end of the write for
// kExtend, the new size for kTruncate.
struct Piece {
    PieceKind kind;
    size_t op;  // the operation it is part of
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
    uid_t uid = 0;
    gid_t gid = 0;
};

bool is_metadata(PieceKind kind) {
    return kind != PieceKind::kData;
}

// Pieces must stay in log order: the replay applies them by index, and the ordered model compares
// indexes to tell what came first. Syncs yield no piece, but the durability checks find them in
// ops through Piece::op. done must not exceed ops.size().
std::vector<Piece> pieces_of(const std::vector<Op>& ops, size_t done) {
    std::vector<Piece> pieces;
    for (size_t i = 0; i < done; ++i) {
        const Op& op = ops[i];
        switch (op.kind) {
            case OpKind::kCreate:
                pieces.push_back({PieceKind::kCreate, i, 0, {}, op.uid, op.gid});
                break;
            case OpKind::kWrite: {
                uint64_t at = op.offset;
                uint64_t end = op.offset + op.bytes.size();
                while (at < end) {
                    // Stops at the next sector boundary, so a write can tear between sectors but
                    // not inside one. Were kSector 512, 20 bytes at 500 would become 12 at 500 and
                    // 8 at 512, then an extend to 520.
                    uint64_t stop = std::min(end, (at / kSector + 1) * kSector);
                    pieces.push_back({PieceKind::kData, i, at,
                                      std::vector<uint8_t>(op.bytes.begin() + (at - op.offset),
                                                           op.bytes.begin() + (stop - op.offset))});
                    at = stop;
                }
                // The growth comes after its data, so in the ordered model a kept extend brings
                // all the data of its write along.
                pieces.push_back({PieceKind::kExtend, i, end, {}});
                break;
            }
            case OpKind::kTruncate:
                pieces.push_back({PieceKind::kTruncate, i, op.offset, {}});
                break;
            case OpKind::kOwner:
                pieces.push_back({PieceKind::kOwner, i, 0, {}, op.uid, op.gid});
                break;
            default:
                break;
        }
    }
    return pieces;
}

// Whether a sync made before `done` covers the piece under the weak model.
bool weakly_durable(const Piece& piece, const std::vector<Op>& ops, size_t done) {
    for (size_t s = piece.op + 1; s < done; ++s) {
        OpKind kind = ops[s].kind;
        // A new name lives in the directory, so an fsync of the file leaves the create in doubt
        // here. After create, write and fsync the file is either absent or complete.
        bool covers = piece.kind == PieceKind::kCreate
                          ? kind == OpKind::kDirSync
                          : kind == OpKind::kFsync ||
                                (kind == OpKind::kFdatasync && piece.kind != PieceKind::kOwner);
        if (covers) {
            return true;
        }
    }
    return false;
}

// Whether the piece is committed by a sync before `done` under the ordered model.
bool committed(const Piece& piece, const std::vector<Op>& ops, size_t done) {
    for (size_t s = piece.op + 1; s < done; ++s) {
        OpKind kind = ops[s].kind;
        // One commit carries everything before it, so unlike in the weak model an fsync of the
        // file also commits its create, and a directory sync also commits data.
        if (kind == OpKind::kFsync || kind == OpKind::kDirSync ||
            (kind == OpKind::kFdatasync && piece.kind != PieceKind::kOwner)) {
            return true;
        }
    }
    return false;
}

struct Working {
    bool exists;
    uid_t uid;
    gid_t gid;
    uint64_t size;
    std::vector<uint8_t> content;  // may run past size: data whose growth has not landed
};

void apply(const Piece& piece, Working* file) {
    switch (piece.kind) {
        case PieceKind::kCreate:
            *file = {true, piece.uid, piece.gid, 0, {}};
            break;
        case PieceKind::kData:
            if (file->content.size() < piece.offset + piece.bytes.size()) {
                file->content.resize(piece.offset + piece.bytes.size());
            }
            std::copy(piece.bytes.begin(), piece.bytes.end(), file->content.begin() + piece.offset);
            break;
        case PieceKind::kExtend:
            file->size = std::max(file->size, piece.offset);
            break;
        case PieceKind::kTruncate:
            // The cut bytes have to go from content too, or a later extend would bring them back
            // where zeros belong.
            if (file->content.size() > piece.offset) {
                file->content.resize(piece.offset);
            }
            file->size = piece.offset;
            break;
        case PieceKind::kOwner:
            file->uid = piece.uid;
            file->gid = piece.gid;
            break;
    }
}

// The subsets of `undecided` to try: all when few, else each prefix and seeded ones.
std::vector<std::vector<bool>> choices(size_t undecided, size_t every, size_t random,
                                       std::mt19937* rng) {
    std::vector<std::vector<bool>> out;
    // With nothing undecided this gives one empty pick, so a fully decided state is still added.
    // every must stay below 64, the width of the shifted value.
    if (undecided <= every) {
        for (uint64_t mask = 0; mask < (uint64_t{1} << undecided); ++mask) {
            std::vector<bool> pick(undecided);
            for (size_t i = 0; i < undecided; ++i) {
                pick[i] = (mask >> i) & 1;
            }
            out.push_back(pick);
        }
        return out;
    }
    // Both ends are included: 10 undecided with every at 8 and random at 20 give 11 prefixes and
    // 20 random picks instead of 1024.
    for (size_t prefix = 0; prefix <= undecided; ++prefix) {
        std::vector<bool> pick(undecided);
        std::fill(pick.begin(), pick.begin() + static_cast<std::ptrdiff_t>(prefix), true);
        out.push_back(pick);
    }
    for (size_t r = 0; r < random; ++r) {
        std::vector<bool> pick(undecided);
        for (size_t i = 0; i < undecided; ++i) {
            pick[i] = (*rng)() & 1;
        }
        out.push_back(pick);
    }
    return out;
}

FileState state_of(const FileState& before, const std::vector<Piece>& pieces,
                   const std::vector<bool>& kept) {
    Working file = {before.exists, before.uid, before.gid, before.bytes.size(), before.bytes};
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (kept[i]) {
            apply(pieces[i], &file);
        }
    }
    FileState state;
    state.exists = file.exists;
    if (file.exists) {
        state.uid = file.uid;
        state.gid = file.gid;
        // Size wins over content: size 8 with 5 bytes of content gains three zeros, as when growth
        // lands without its data, and size 5 with 8 bytes loses the last three.
        file.content.resize(file.size);
        state.bytes = file.content;
    }
    return state;
}

}  // namespace

// crash_states() drops a state whose key it has seen, so a field missing from the key would hide
// states that differ only in it.
std::string FileState::key() const {
    if (!exists) {
        return "none";
    }
    std::string text = std::to_string(uid) + ":" + std::to_string(gid) + " ";
    for (uint8_t byte : bytes) {
        char pair[4];
        snprintf(pair, sizeof(pair), "%02x", byte);
        text += pair;
    }
    return text;
}

std::vector<FileState> crash_states(Model model, const FileState& before,
                                    const std::vector<Op>& ops, size_t done, unsigned seed,
                                    size_t every, size_t random) {
    const std::vector<Piece> pieces = pieces_of(ops, done);
    // The same seed and done give the same picks, so a failing state can be reproduced.
    std::mt19937 rng(seed * 7919u + static_cast<unsigned>(done));
    std::set<std::string> seen;
    std::vector<FileState> states;
    auto add = [&](const std::vector<bool>& kept) {
        FileState state = state_of(before, pieces, kept);
        if (seen.insert(state.key()).second) {
            states.push_back(state);
        }
    };
    // Each way of filling the undecided pieces in on top of the ones decided already.
    auto fill = [&](std::vector<bool> kept, const std::vector<size_t>& undecided) {
        for (const std::vector<bool>& pick : choices(undecided.size(), every, random, &rng)) {
            for (size_t i = 0; i < undecided.size(); ++i) {
                kept[undecided[i]] = pick[i];
            }
            add(kept);
        }
    };

    // A create and a 3-byte write in one sector, unsynced on an absent file, make three undecided
    // pieces. If every is at least 3, the eight picks give four states for nonzero data: absent,
    // empty, three zeros and complete.
    if (model == Model::kWeak) {
        std::vector<bool> kept(pieces.size());
        std::vector<size_t> undecided;
        for (size_t i = 0; i < pieces.size(); ++i) {
            kept[i] = weakly_durable(pieces[i], ops, done);
            if (!kept[i]) {
                undecided.push_back(i);
            }
        }
        fill(kept, undecided);
        return states;
    }

    std::vector<size_t> metadata;
    size_t first = 0;  // the metadata committed by a sync, a prefix
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (is_metadata(pieces[i].kind)) {
            metadata.push_back(i);
            if (committed(pieces[i], ops, done)) {
                // Counts up to the last committed piece, including uncommitted ones before it.
                // After fchown, write and fdatasync the owner isn't committed by itself, but the
                // later extend is, so first is 2 and the owner is kept too.
                first = metadata.size();
            }
        }
    }
    // Each m is one point where the log may have stopped, from what the syncs guarantee up to all
    // metadata.
    for (size_t m = first; m <= metadata.size(); ++m) {
        // The data written before the last metadata committed is on storage with it.
        size_t flushed = m == 0 ? 0 : metadata[m - 1];
        std::vector<bool> kept(pieces.size());
        std::vector<size_t> undecided;
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (is_metadata(pieces[i].kind)) {
                kept[i] =
                    std::find(metadata.begin(), metadata.begin() + static_cast<std::ptrdiff_t>(m),
                              i) != metadata.begin() + static_cast<std::ptrdiff_t>(m);
            } else {
                // Data behind the last kept metadata may have reached storage early, so it is
                // tried both ways.
                kept[i] = i < flushed || committed(pieces[i], ops, done);
                if (!kept[i]) {
                    undecided.push_back(i);
                }
            }
        }
        fill(kept, undecided);
    }
    return states;
}

// The state with no crash, built by the same replay with all pieces kept, so it compares directly
// with the crash states.
FileState applied(const FileState& before, const std::vector<Op>& ops, size_t done) {
    const std::vector<Piece> pieces = pieces_of(ops, done);
    return state_of(before, pieces, std::vector<bool>(pieces.size(), true));
}

std::string describe(const Op& op) {
    switch (op.kind) {
        case OpKind::kCreate:
            return "create";
        case OpKind::kWrite:
            return "write " + std::to_string(op.bytes.size()) + " at " + std::to_string(op.offset);
        case OpKind::kTruncate:
            return "ftruncate " + std::to_string(op.offset);
        case OpKind::kOwner:
            return "fchown " + std::to_string(op.uid) + ":" + std::to_string(op.gid);
        case OpKind::kFsync:
            return "fsync";
        case OpKind::kFdatasync:
            return "fdatasync";
        case OpKind::kDirSync:
            return "fsync of the directory";
    }
    return "?";
}

}  // namespace model
