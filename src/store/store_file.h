// The store file's location and the one place where it and its directory are opened.
#ifndef PELK_STORE_STORE_FILE_H
#define PELK_STORE_STORE_FILE_H

#include <sys/stat.h>

#include "unique_fd.h"

namespace pelk {

enum class StoreAccess {
    kRead,   // read-only; a missing file is a failure
    kWrite,  // read and write, created with kStoreCreateMode (under the writer's mask) when missing
};

// Opens the store file, or returns an empty UniqueFd. Anything at the path that is not a regular
// file (a symbolic link, FIFO, directory or device) is refused, and so is a file with another
// name elsewhere (a hard link). When missing is given, it is set to whether the open failed
// because nothing is at the path: the item command starts an empty table then, and only then.
// When status is given, it receives the opened file's status, from the check the open makes
// anyway: the writer learns the file's size and owner before it changes either.
// A read opens with O_NOATIME, and without it where the kernel refuses it (EPERM).
UniqueFd open_store(StoreAccess access, bool* missing = nullptr, struct stat* status = nullptr);

// Opens the store's directory, to sync the name of a file found empty before its first records.
UniqueFd open_store_dir();

}  // namespace pelk

#endif  // PELK_STORE_STORE_FILE_H
