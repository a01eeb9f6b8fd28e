// The store file's location and the one place where it is opened.
#ifndef PELK_STORE_STORE_FILE_H
#define PELK_STORE_STORE_FILE_H

#include <sys/types.h>

#include "unique_fd.h"

namespace pelk {

enum class StoreAccess {
    kRead,   // read-only; a missing file is a failure
    kWrite,  // read and write, created with mode 0666 (under the caller's mask) when missing
};

// Opens the store file, or returns an empty UniqueFd. Anything at the path that is not a regular
// file (a symbolic link, FIFO, directory or device) is refused, and so is a file with another
// name elsewhere (a hard link). When missing is given, it is set to whether the open failed
// because nothing is at the path: the item command starts an empty table then, and only then.
// When size is given, it is set to the file's size as opened (from the status check, at no cost).
UniqueFd open_store(StoreAccess access, bool* missing = nullptr, off_t* size = nullptr);

}  // namespace pelk

#endif  // PELK_STORE_STORE_FILE_H
