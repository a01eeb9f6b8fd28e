// The store file's owner: the user and the group "bluetooth" of the account database.
#ifndef PELK_STORE_STORE_OWNER_H
#define PELK_STORE_STORE_OWNER_H

namespace pelk {

// Looks up the owner by name and gives the open file to it, whoever had it: an owner already right
// may be one a killed write gave it in memory only, which the write's fsync then makes durable.
// False when either account is missing, a lookup fails, or the change of ownership fails.
bool set_store_owner(int fd);

}  // namespace pelk

#endif  // PELK_STORE_STORE_OWNER_H
