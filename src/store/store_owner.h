// The store file's owner: the user and the group "bluetooth" of the account database.
#ifndef PELK_STORE_STORE_OWNER_H
#define PELK_STORE_STORE_OWNER_H

#include <sys/stat.h>

namespace pelk {

// Looks up the owner by name and gives the open file to it when the status the open found names
// another. An owner already right is left alone: fchown with the same ids would still change the
// file's ctime, and the sync the writer makes before its first byte would then commit the journal.
// False when either account is missing, a lookup fails, or the change of ownership fails.
bool set_store_owner(int fd, const struct stat& found);

}  // namespace pelk

#endif  // PELK_STORE_STORE_OWNER_H
