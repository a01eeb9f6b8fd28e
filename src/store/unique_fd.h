// Sole owner of one open file descriptor: closes it when the owner goes out of scope, so every
// return path of a caller closes the store file without a separate cleanup step.
#ifndef PELK_STORE_UNIQUE_FD_H
#define PELK_STORE_UNIQUE_FD_H

#include <unistd.h>

namespace pelk {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        reset();
    }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const {
        return fd_;
    }
    bool ok() const {
        return fd_ >= 0;
    }

    // The caller takes the descriptor over; dropping the result would leak it.
    [[nodiscard]] int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // A close error can't be acted on: Linux frees the descriptor either way, and a write's
    // data has already been synced before its descriptor is closed.
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace pelk

#endif  // PELK_STORE_UNIQUE_FD_H
