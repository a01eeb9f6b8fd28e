// The store file's policy, apart from its format: who owns the file, how it is opened and with
// which mode it is made. The library's opener and writer take these from here, and pelkctl's
// doctor checks a device against the same facts.
#ifndef PELK_STORE_STORE_POLICY_H
#define PELK_STORE_STORE_POLICY_H

#include <fcntl.h>
#include <stddef.h>
#include <sys/types.h>

namespace pelk {

// The store file's owner, user and group alike, looked up by name on every write.
constexpr char kOwnerName[] = "bluetooth";

// Room for one account database entry (store_owner.cpp says why it is not larger).
constexpr size_t kAccountBufSize = 4096;

// The flags of every open of the store file, beside its access mode. The host process may be
// privileged, and a write gives the file to another owner: never follow a link planted at the
// path, never block on a FIFO, never take a terminal, and never leak the descriptor into a program
// the host starts.
constexpr int kStoreOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// The mode a write asks for when it makes the file, and the mask it sets first: the file is made
// 0600 whatever mask the host had, readable by its owner alone.
constexpr mode_t kStoreCreateMode = 0666;
constexpr mode_t kStoreMask = 066;

}  // namespace pelk

#endif  // PELK_STORE_STORE_POLICY_H
