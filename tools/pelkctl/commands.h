// The five commands, through libpelk's public interface. Each prints its result on standard
// output or its failure on standard error, and returns the tool's exit status. Their arguments
// have been checked already: nothing here refuses input.
#ifndef PELKCTL_COMMANDS_H
#define PELKCTL_COMMANDS_H

#include <stdint.h>

#include "doctor/judge.h"
#include "value_text.h"

namespace pelkctl {

enum ExitStatus : int {
    kExitOk = 0,
    kExitFailure = 1,  // no store file for a read, an item not stored, a failed or refused write
    kExitUsage = 2,    // bad or refused input; nothing was written
    kExitLocked = 3,   // the library refused the write: the stored item is locked
    // The write succeeded, but its message could not be printed: unlike a failure, the item is
    // now stored (a fixed address for good), so a script must not take it for one and retry.
    kExitWrittenNotShown = 4,
    // The library reported a failed write, yet what it tried is in the store when read back (a
    // failed sync leaves it so): it may or may not survive a power cut, and a fixed address must
    // not be given to another device.
    kExitStoredUnsure = 5,
};

// Every record pelk_read returns, in file order, and the kind of the stored address.
int show_store(bool json);

// One item's value alone; item is 1, 2 or 3.
int get_item(int32_t item, bool json);

// Item 1: random (replaceable) or fixed (locked for good).
int set_address(const uint8_t (&addr)[kAddrSize], bool random);

// Item 2 or 3.
int set_byte_item(int32_t item, uint8_t byte);

// The read-only checks of everything a write needs, and a verdict: kExitOk when a write would
// succeed as far as can be told without writing, else kExitFailure; judged for as.
int doctor(bool json, const As& as);

}  // namespace pelkctl

#endif  // PELKCTL_COMMANDS_H
