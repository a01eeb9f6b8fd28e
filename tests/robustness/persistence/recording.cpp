/*
 * Turns the system calls of a traced child into the crash model's operations. record() forks the
 * work into a child that makes the library calls and writes each result to a pipe. At every stop
 * the tracer reports, on_stop lists the calls on the store file, applies the fault, and passes the
 * stop to record_stop, which appends operations and reports to the caller's Recording. Since the
 * child is halted at a stop, its memory and the store file can be read there without racing it.
 * The rest puts file states in place, names calls for messages and caches the library's reading of
 * each state.
 */
#include "recording.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "sandbox.h"
#include "tracer.h"

namespace persistence {

using model::FileState;
using model::Op;
using model::OpKind;

namespace {

// The call is taken by copy, so whatever the library does to its records or value stays out of the
// caller's list. The length is set in the child's own nvItems and stays set for the calls after
// it.
int32_t make_call(Call call) {
    if (!call.command) {
        return pelk_write(call.records, call.count);
    }
    // The bound keeps an item the table doesn't define from indexing past nvItems; such a call
    // still goes to pelk_cmd, to be refused there. Item 2 sets nvItems[1]. The address keeps the
    // length it has.
    if (call.item != NV_ITEM_BD_ADDR && call.item <= NV_MAX_STORED) {
        nvItems[call.item - 1].length = call.length;
    }
    return pelk_cmd(NV_CMD_WRITE, call.item, &call.value, call.is_random);
}

// Records the operations on the store file and its directory, and the reports.
class Recorder {
  public:
    Recorder(int report_in, int report_fd, const Fault& fault, Recording* recording)
        : report_in_(report_in), report_fd_(report_fd), fault_(fault), recording_(recording) {}

    // The fault's injection around the recording proper.
    tracer::Next on_stop(const tracer::Stop& stop);

    // Fault::at counts in this list, so its order is the order in which the child entered the
    // calls.
    std::vector<Site> sites;
    // Empty unless the recording broke off; record() turns any text here into its own failure.
    std::string error;

  private:
    tracer::Next record_stop(const tracer::Stop& stop);
    // Whether the call the child is stopped at the entry of is one on the store file or its
    // directory; *dir tells which, for an open.
    bool on_store(const tracer::Stop& stop, bool* dir) const;
    void add(Op op) {
        recording_->ops.push_back(std::move(op));
    }
    bool is_store(uint64_t fd) const {
        return store_fds_.count(static_cast<int64_t>(fd)) != 0;
    }
    bool is_dir(uint64_t fd) const {
        return dir_fds_.count(static_cast<int64_t>(fd)) != 0;
    }

    int report_in_;
    int report_fd_;
    Fault fault_;
    // Owned by the caller. It may already hold operations and reports, which are added to and not
    // cleared.
    Recording* recording_;
    std::map<int64_t, bool> opened_;  // the store file and its directory (true), in any mode
    bool opening_ = false;            // an open of either, between its entry and its exit
    bool opening_dir_ = false;
    bool failing_ = false;  // the call the fault hits, between its entry and its exit
    // Only descriptors opened for writing. Operations are recorded from these, while opened_ also
    // holds read-only ones, because a fault may hit a read or an fstat too.
    std::set<int64_t> store_fds_;
    std::set<int64_t> dir_fds_;
    bool existed_ = false;   // the store file, at the entry of an openat
    uint64_t position_ = 0;  // the descriptor's offset, at the entry of a write
};

Op make_op(OpKind kind, uint64_t offset = 0) {
    Op op;
    op.kind = kind;
    op.offset = offset;
    return op;
}

// The tracer has no descriptor sharing the child's offset, so it reads the "pos:" field the kernel
// shows in /proc. The result is 0 if that file can't be opened or parsed.
uint64_t file_position(pid_t pid, uint64_t fd) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/fdinfo/%llu", static_cast<int>(pid),
             static_cast<unsigned long long>(fd));
    FILE* file = fopen(path, "re");
    unsigned long long pos = 0;
    if (file != nullptr) {
        if (fscanf(file, "pos: %llu", &pos) != 1) {
            pos = 0;
        }
        fclose(file);
    }
    return pos;
}

// process_vm_readv may copy only part of the range when some of it is unmapped, so anything short
// of the full size counts as failure.
bool read_child(pid_t pid, uint64_t address, size_t size, std::vector<uint8_t>* bytes) {
    bytes->resize(size);
    iovec local = {bytes->data(), size};
    iovec remote = {reinterpret_cast<void*>(address), size};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// An entry stop only saves what the call itself will change: whether the file existed and where a
// write begins. Operations are added at the exit stop, once the result tells what was really done,
// so a call that failed adds none.
tracer::Next Recorder::record_stop(const tracer::Stop& stop) {
    const uint64_t fd = stop.args[0];
    if (stop.entry) {
        if (stop.nr == SYS_openat) {
            // After an open with O_CREAT the file exists in either case, so the exit could not
            // tell a creation from an open of an existing file.
            struct stat st;
            existed_ = lstat(sandbox::kStorePath, &st) == 0;
        } else if (stop.nr == SYS_write && is_store(fd)) {
            // By the exit the kernel has moved the offset past the written bytes. A write of 4
            // bytes at 10 would be seen at 14.
            position_ = file_position(stop.pid, fd);
        }
        return tracer::Next::kTrace;
    }
    const bool ok = stop.result >= 0;
    switch (stop.nr) {
        case SYS_openat: {
            if (!ok) {
                break;
            }
            // The path comes from the descriptor the kernel returned, not from the argument, so
            // what counts is the file that was opened.
            std::string path = tracer::descriptor_path(stop.pid, stop.result);
            if (path == sandbox::kStorePath && (stop.args[2] & O_ACCMODE) != O_RDONLY) {
                store_fds_.insert(stop.result);
                // The owner is read from the file itself, as the kernel set it at creation.
                FileState now = live_state();
                if (!existed_) {
                    Op op = make_op(OpKind::kCreate);
                    op.uid = now.uid;
                    op.gid = now.gid;
                    add(op);
                } else if ((stop.args[2] & O_TRUNC) != 0) {
                    add(make_op(OpKind::kTruncate, 0));
                }
            } else if (path == sandbox::kStoreDir) {
                dir_fds_.insert(stop.result);
            }
            break;
        }
        case SYS_write:
        case SYS_pwrite64:
            // A report is the child's last act for a call. At this exit its four bytes are already
            // in the pipe, so the read doesn't wait, and the child can't begin the next call until
            // the view and the operation count are taken.
            if (static_cast<int>(fd) == report_fd_ && stop.nr == SYS_write) {
                int32_t result = 0;
                if (read(report_in_, &result, sizeof(result)) != sizeof(result)) {
                    error = "a short report";
                    return tracer::Next::kEnd;
                }
                recording_->reports.push_back({result, live_state(), recording_->ops.size()});
            } else if (is_store(fd) && stop.result > 0) {
                // write starts at the offset saved at its entry, while pwrite64 carries its own as
                // the fourth argument and leaves the descriptor's alone.
                Op op = make_op(OpKind::kWrite, stop.nr == SYS_write ? position_ : stop.args[3]);
                // The size is the call's result, not the size asked for. If 12 bytes were asked
                // for and 5 written, the operation holds 5, and the writer's next call makes one
                // of its own.
                if (!read_child(stop.pid, stop.args[1], static_cast<size_t>(stop.result),
                                &op.bytes)) {
                    error = std::string("reading the written bytes: ") + strerror(errno);
                    return tracer::Next::kEnd;
                }
                add(op);
            }
            break;
        case SYS_ftruncate:
            if (is_store(fd) && ok) {
                add(make_op(OpKind::kTruncate, stop.args[1]));
            }
            break;
        case SYS_fchown:
            if (is_store(fd) && ok) {
                // The owner is read back from the file because fchown leaves an id unchanged when
                // it is given as -1, so the arguments may not be the new owner.
                FileState now = live_state();
                Op op = make_op(OpKind::kOwner);
                op.uid = now.uid;
                op.gid = now.gid;
                add(op);
            }
            break;
        case SYS_fsync:
        case SYS_fdatasync:
            if (ok && is_store(fd)) {
                add(make_op(stop.nr == SYS_fsync ? OpKind::kFsync : OpKind::kFdatasync));
            } else if (ok && is_dir(fd)) {
                add(make_op(OpKind::kDirSync));
            }
            break;
        case SYS_close:
            // Descriptor numbers are reused, so a closed one has to leave both sets, or a later
            // file given the same number would be taken for the store.
            store_fds_.erase(static_cast<int64_t>(fd));
            dir_fds_.erase(static_cast<int64_t>(fd));
            break;
        // Changes to the file the model has no operation for, or a second descriptor it would
        // not follow: a writer that starts using one needs the model to learn it first.
        case SYS_writev:
        case SYS_pwritev:
        case SYS_pwritev2:
        case SYS_fallocate:
        case SYS_fchmod:
        case SYS_sync_file_range:
        case SYS_sendfile:
        case SYS_dup:
        case SYS_dup3:
        case SYS_fcntl:
            // The result isn't looked at: even a failed attempt ends the recording. Of fcntl's
            // commands only the two that duplicate a descriptor count, so reading or setting flags
            // passes.
            if (is_store(fd) && (stop.nr != SYS_fcntl || stop.args[1] == F_DUPFD ||
                                 stop.args[1] == F_DUPFD_CLOEXEC)) {
                error = "the store file met a call the model has no operation for: " +
                        std::to_string(stop.nr);
                return tracer::Next::kEnd;
            }
            break;
        default:
            break;
    }
    return tracer::Next::kTrace;
}

bool Recorder::on_store(const tracer::Stop& stop, bool* dir) const {
    *dir = false;
    if (stop.nr == SYS_openat) {
        std::vector<uint8_t> path;
        // A short path may lie right before unmapped memory, where reading the longer length
        // fails, so the directory's shorter length is tried before giving up.
        if (!read_child(stop.pid, stop.args[1], sizeof(sandbox::kStorePath), &path) &&
            !read_child(stop.pid, stop.args[1], sizeof(sandbox::kStoreDir), &path)) {
            return false;
        }
        const char* text = reinterpret_cast<const char*>(path.data());
        *dir = strncmp(text, sandbox::kStoreDir, sizeof(sandbox::kStoreDir)) == 0;
        return *dir || strncmp(text, sandbox::kStorePath, sizeof(sandbox::kStorePath)) == 0;
    }
    // Any other call is matched by its first argument, as a descriptor. The calls that take none
    // there are told apart only by that number not being in opened_.
    auto found = opened_.find(static_cast<int64_t>(stop.args[0]));
    *dir = found != opened_.end() && found->second;
    return found != opened_.end();
}

tracer::Next Recorder::on_stop(const tracer::Stop& stop) {
    if (stop.entry) {
        bool dir = false;
        if (on_store(stop, &dir)) {
            opening_ = stop.nr == SYS_openat;
            opening_dir_ = dir;
            // The site is listed before the fault is tested, so with at = 0 the first call makes
            // the size 1 and is hit. A call the child is killed at is therefore listed too, though
            // record_stop never sees it.
            sites.push_back({stop.nr, dir, stop.nr == SYS_openat && (stop.args[2] & O_CREAT) != 0});
            if (fault_.kind != Fault::Kind::kNone && sites.size() == fault_.at + 1) {
                if (fault_.kind == Fault::Kind::kKill) {
                    return tracer::Next::kEnd;
                }
                if (!tracer::fail_call(stop.pid)) {
                    error = std::string("failing a call: ") + strerror(errno);
                    return tracer::Next::kEnd;
                }
                failing_ = true;
            }
        }
        return record_stop(stop);
    }
    // A copy, so that an injected error can replace the result everything below goes by.
    tracer::Stop seen = stop;
    if (failing_) {
        failing_ = false;
        if (!tracer::finish_failed(stop.pid, fault_.error)) {
            error = std::string("failing a call: ") + strerror(errno);
            return tracer::Next::kEnd;
        }
        // The kernel returns an error as a negative errno. With it in place record_stop takes the
        // call for a failed one and adds no operation, which matches the file, since the call was
        // not made.
        seen.result = -fault_.error;
    }
    // The descriptor's number is known only at the exit, so the entry leaves opening_ and
    // opening_dir_ for this step. opening_ is cleared at every exit, lest a later call's result be
    // taken for a descriptor.
    if (opening_ && seen.result >= 0) {
        opened_[seen.result] = opening_dir_;
    }
    opening_ = false;
    if (seen.nr == SYS_close) {
        opened_.erase(static_cast<int64_t>(seen.args[0]));
    }
    return record_stop(seen);
}

}  // namespace

bool succeeded(const Call& call, int32_t result) {
    return call.command ? result == NV_OK || result == NV_LOCKED : result >= 0;
}

// Two digits a byte with single spaces between: 0a and ff give "0a ff". No bytes give an empty
// string.
std::string hex(const uint8_t* bytes, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        char pair[4];
        snprintf(pair, sizeof(pair), "%s%02x", i == 0 ? "" : " ", bytes[i]);
        text += pair;
    }
    return text;
}

std::string describe(const Call& call) {
    char text[160];
    if (call.command && call.item == NV_ITEM_BD_ADDR) {
        snprintf(text, sizeof(text), "pelk_cmd: %s address %s", call.is_random ? "random" : "fixed",
                 hex(call.value.bd_addr, 6).c_str());
        return text;
    }
    if (call.command) {
        snprintf(text, sizeof(text), "pelk_cmd: item %d = %s at length %d", call.item,
                 hex(reinterpret_cast<const uint8_t*>(&call.value), sizeof(call.value)).c_str(),
                 call.length);
        return text;
    }
    std::string all = "pelk_write:";
    for (unsigned i = 0; i < call.count; ++i) {
        const nv_persist_params& r = call.records[i];
        // A record meant to be refused may claim more bytes than its value has room for, so at
        // most 7 are shown, next to the length it claims.
        all += " [" + std::to_string(r.item_id) + " " + std::to_string(r.locked) + " " +
               std::to_string(r.length) + ": " + hex(r.value, std::min<size_t>(r.length, 7)) + "]";
    }
    return all;
}

FileState owned(uid_t uid, gid_t gid, const std::vector<uint8_t>& bytes) {
    FileState state;
    state.exists = true;
    state.uid = uid;
    state.gid = gid;
    state.bytes = bytes;
    return state;
}

FileState bluetooth_file(const std::vector<uint8_t>& bytes) {
    return owned(sandbox::kBluetoothUid, sandbox::kBluetoothGid, bytes);
}

// The store file as it stands now, read past the library.
FileState live_state() {
    // With no file the defaults stand: exists is false and the bytes are empty. A file that is
    // there but can't be read fails the test without stopping it.
    FileState state;
    struct stat st;
    state.exists = lstat(sandbox::kStorePath, &st) == 0;
    if (state.exists) {
        state.uid = st.st_uid;
        state.gid = st.st_gid;
        EXPECT_TRUE(sandbox::read_file(sandbox::kStorePath, &state.bytes));
    }
    return state;
}

void put_state(const FileState& state) {
    // Nothing further is done for an absent file, so its state is whatever reset leaves. The owner
    // is set last, after the file is written. A failed assertion returns from this function only,
    // and the caller goes on.
    sandbox::reset();
    if (state.exists) {
        ASSERT_TRUE(sandbox::write_store(state.bytes, 0600));
        ASSERT_EQ(chown(sandbox::kStorePath, state.uid, state.gid), 0) << strerror(errno);
    }
}

// Runs the calls in a traced child, over the store file as it stands.
bool record(const std::vector<Call>& calls, const Fault& fault, Recording* recording,
            std::vector<Site>* sites, std::string* error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe2: ") + strerror(errno);
        return false;
    }
    // The recording may hold reports from an earlier run, so only those added here are compared
    // with the number of calls.
    const size_t reported = recording->reports.size();
    Recorder recorder(fds[0], fds[1], fault, recording);
    tracer::Child child;
    int status = 0;
    bool ok = child.start(
        true,
        [&] {
            for (const Call& call : calls) {
                int32_t result = make_call(call);
                // The exit of this write is the stop at which the recorder takes its report, so
                // there has to be exactly one write for each call.
                if (write(fds[1], &result, sizeof(result)) != sizeof(result)) {
                    return 4;
                }
            }
            return 0;
        },
        error);
    ok = ok && child.trace([&](const tracer::Stop& stop) { return recorder.on_stop(stop); },
                           &status, error);
    close(fds[0]);
    close(fds[1]);
    // A kill counts only if a signal did end the child. With `at` beyond the last site the child
    // runs to its end, and must then exit with 0 and report every call like one without a fault.
    const bool killed = fault.kind == Fault::Kind::kKill && WIFSIGNALED(status);
    // Tested before the status, because a recorder that gives up ends the trace early, and its own
    // message says why while the status would not.
    if (ok && !recorder.error.empty()) {
        *error = recorder.error;
        ok = false;
    } else if (ok && !killed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        *error = "the child ended with status " + std::to_string(status);
        ok = false;
    } else if (ok && !killed && recording->reports.size() - reported != calls.size()) {
        *error = "the child reported " + std::to_string(recording->reports.size() - reported) +
                 " of " + std::to_string(calls.size()) + " calls";
        ok = false;
    }
    // Filled on failure too, with the calls seen up to then.
    if (sites != nullptr) {
        *sites = recorder.sites;
    }
    return ok;
}

std::string describe(const Site& site) {
    switch (site.nr) {
        case SYS_openat:
            return site.dir ? "the directory's open" : "open";
        // Some C libraries make fstat through newfstatat, so both numbers get one name.
        case SYS_newfstatat:
        case SYS_fstat:
            return "fstat";
        case SYS_read:
            return "read";
        case SYS_pread64:
            return "pread";
        case SYS_write:
            return "write";
        case SYS_ftruncate:
            return "ftruncate";
        case SYS_fchown:
            return "fchown";
        case SYS_fsync:
            return site.dir ? "the directory's fsync" : "fsync";
        case SYS_fdatasync:
            return "fdatasync";
        case SYS_close:
            return site.dir ? "the directory's close" : "close";
    }
    return "call " + std::to_string(site.nr);
}

// What each call may fail with on a local partition: the errors its manual page gives that a
// store file, a full or failing partition, a policy or a process out of descriptors can cause.
std::vector<int> errors_at(const Site& site) {
    switch (site.nr) {
        case SYS_openat:
            // Making a new name can need room in the directory, so the errors for a full partition
            // or quota are added only here.
            if (site.creates) {
                return {EACCES, EMFILE, ENFILE, ENOSPC, EDQUOT, EIO};
            }
            return {EACCES, EMFILE, ENFILE, EIO};
        case SYS_write:
            return {EIO, ENOSPC, EDQUOT, EFBIG};
        case SYS_fsync:
        case SYS_fdatasync:
            return {EIO, ENOSPC, EDQUOT};
        case SYS_ftruncate:
            return {EIO, EPERM};
        case SYS_fchown:
            return {EPERM, EIO};
    }
    // What remains, such as read, fstat and close, gets an I/O error alone.
    return {EIO};
}

// A miss replaces the store file with the state to be read, while a hit leaves the store
// untouched, so no caller may count on what the store holds afterwards. The reference stays valid
// as the cache grows, since a std::map doesn't move its elements.
const old_or_new::Reading& Readings::of(const FileState& state) {
    auto found = cache_.find(state.key());
    if (found != cache_.end()) {
        return found->second;
    }
    old_or_new::Reading reading =
        old_or_new::take_reading([&] { put_state(state); }, old_or_new::Writes::kRootAndBluetooth);
    return cache_.emplace(state.key(), reading).first->second;
}

}  // namespace persistence
