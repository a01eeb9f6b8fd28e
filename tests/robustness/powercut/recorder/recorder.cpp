// pelk_disk_recorder IMAGE LOG MOUNTPOINT: serves the bytes of IMAGE, held in memory, as the one
// file MOUNTPOINT/disk through FUSE, and appends every write and every fsync of it to LOG, in the
// order they arrive (block_log.h). A loop device attached to that file with direct I/O then
// passes each of its writes and flushes through here unchanged: no page cache stands between,
// since every open is direct I/O and the write-back cache is off, and the one thread answers one
// request at a time, so the log's order is the order the device was asked in. Runs until the
// file system is unmounted (or SIGTERM), in the foreground.
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "block_log.h"

namespace {

constexpr char kDiskName[] = "disk";

struct Disk {
    std::vector<char> bytes;
    int log = -1;
    bool failed = false;
};

Disk g_disk;

bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A failed log would make every later state wrong: the device's requests fail from then on.
bool log_entry(uint32_t kind, const char* data, size_t length, off_t offset) {
    block_log::Entry entry{kind, static_cast<uint32_t>(length), static_cast<uint64_t>(offset)};
    g_disk.failed = g_disk.failed || !write_all(g_disk.log, &entry, sizeof(entry)) ||
                    (length > 0 && !write_all(g_disk.log, data, length));
    return !g_disk.failed;
}

bool is_disk(const char* path) {
    return path[0] == '/' && strcmp(path + 1, kDiskName) == 0;
}

void* on_init(struct fuse_conn_info* conn, struct fuse_config* config) {
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    config->direct_io = 1;
    config->kernel_cache = 0;
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    return nullptr;
}

int on_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        return 0;
    }
    if (!is_disk(path)) {
        return -ENOENT;
    }
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(g_disk.bytes.size());
    return 0;
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
    if (strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, kDiskName, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int on_open(const char* path, struct fuse_file_info* fi) {
    if (!is_disk(path)) {
        return -ENOENT;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

// Requests past the end are refused: the device's size is the image's.
bool in_range(size_t size, off_t offset) {
    return offset >= 0 && static_cast<size_t>(offset) <= g_disk.bytes.size() &&
           size <= g_disk.bytes.size() - static_cast<size_t>(offset);
}

int on_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
    if (!in_range(size, offset)) {
        return -EINVAL;
    }
    memcpy(buf, g_disk.bytes.data() + offset, size);
    return static_cast<int>(size);
}

int on_write(const char*, const char* buf, size_t size, off_t offset, struct fuse_file_info*) {
    if (!in_range(size, offset) || !log_entry(block_log::kWrite, buf, size, offset)) {
        return -EIO;
    }
    memcpy(g_disk.bytes.data() + offset, buf, size);
    return static_cast<int>(size);
}

int on_fsync(const char*, int, struct fuse_file_info*) {
    return log_entry(block_log::kFlush, nullptr, 0, 0) ? 0 : -EIO;
}

bool load(const char* image) {
    int fd = open(image, O_RDONLY | O_CLOEXEC);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0;
    if (ok) {
        g_disk.bytes.resize(static_cast<size_t>(st.st_size));
        ok = read(fd, g_disk.bytes.data(), g_disk.bytes.size()) == st.st_size;
    }
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s IMAGE LOG MOUNTPOINT\n", argv[0]);
        return 2;
    }
    if (!load(argv[1])) {
        fprintf(stderr, "%s: can't read %s\n", argv[0], argv[1]);
        return 1;
    }
    g_disk.log = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (g_disk.log < 0) {
        fprintf(stderr, "%s: can't open %s\n", argv[0], argv[2]);
        return 1;
    }
    struct fuse_operations ops = {};
    ops.init = on_init;
    ops.getattr = on_getattr;
    ops.readdir = on_readdir;
    ops.open = on_open;
    ops.read = on_read;
    ops.write = on_write;
    ops.fsync = on_fsync;
    // Foreground, one thread: the log's order is the order of the requests.
    char* args[] = {argv[0], const_cast<char*>("-f"), const_cast<char*>("-s"), argv[3]};
    return fuse_main(4, args, &ops, nullptr);
}
