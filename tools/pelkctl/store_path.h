// The store file's path as the library builds it, for what the tool says and checks.
#ifndef PELKCTL_STORE_PATH_H
#define PELKCTL_STORE_PATH_H

#include "pelk.h"

namespace pelkctl {

inline constexpr char kStorePath[] = NV_STORE_DIR "/" NV_STORE_FILE;

}  // namespace pelkctl

#endif  // PELKCTL_STORE_PATH_H
