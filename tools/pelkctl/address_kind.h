// The kind of the stored address, as show, get and doctor name it.
#ifndef PELKCTL_ADDRESS_KIND_H
#define PELKCTL_ADDRESS_KIND_H

namespace pelkctl {

enum class AddressKind { kNone, kFixed, kRandom };

inline const char* address_word(AddressKind kind) {
    switch (kind) {
        case AddressKind::kFixed:
            return "fixed";
        case AddressKind::kRandom:
            return "random";
        case AddressKind::kNone:
            break;
    }
    return "none";
}

}  // namespace pelkctl

#endif  // PELKCTL_ADDRESS_KIND_H
