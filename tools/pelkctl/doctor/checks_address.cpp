// The address: the kind the store holds, which decides what a write of item 1 may do.
#include "checks.h"

namespace pelkctl {

bool address_kind(const Judging& j, Check* c) {
    AddressKind kind;
    if (!stored_address(j.f, &kind)) {
        not_checked(c, "the store file can't be read");
        return true;
    }
    switch (kind) {
        case AddressKind::kFixed:
            found(c, Result::kNote, "fixed: locked for good");
            return true;
        case AddressKind::kRandom:
            found(c, Result::kNote, "random: replaceable");
            return true;
        case AddressKind::kNone:
            break;
    }
    found(c, Result::kNote, "none stored");
    return true;
}

}  // namespace pelkctl
