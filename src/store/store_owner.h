// The store file's owner: the user and the group "bluetooth" of the account database.
#ifndef PELK_STORE_STORE_OWNER_H
#define PELK_STORE_STORE_OWNER_H

#include <sys/stat.h>

namespace pelk {

// Looks up the owner by name and gives the open file to it; *changed tells whether the file, of
// the status given, had another user or group before. False when either account is missing, a
// lookup fails, or the change of ownership fails.
bool set_store_owner(int fd, const struct stat& status, bool* changed);

}  // namespace pelk

#endif  // PELK_STORE_STORE_OWNER_H
