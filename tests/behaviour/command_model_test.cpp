// Long random sequences of calls, each checked against the reference model: the result, the
// whole value buffer and the store file's bytes after every step. The seed is fixed, so a run
// is repeatable; PELK_MODEL_SEED and PELK_MODEL_STEPS choose another run.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "command_model.h"
#include "sandbox.h"
#include "sandbox_fixture.h"

namespace {

constexpr uint64_t kDefaultSeed = 0x70656C6B;  // "pelk"
constexpr uint64_t kDefaultSteps = 20000;

uint64_t env_or(const char* name, uint64_t fallback) {
    const char* text = getenv(name);
    return text == nullptr ? fallback : strtoull(text, nullptr, 0);
}

std::string hex(const Bytes& bytes) {
    std::ostringstream out;
    for (uint8_t b : bytes) {
        char buf[4];
        snprintf(buf, sizeof(buf), "%02x ", b);
        out << buf;
    }
    return out.str();
}

Bytes buffer_bytes(const nv_item_value& value) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(p, p + sizeof(value));
}

class Steps {
  public:
    explicit Steps(uint64_t seed) : rng_(seed) {}

    uint64_t below(uint64_t n) {
        return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_);
    }
    bool one_in(uint64_t n) {
        return below(n) == 0;
    }
    template <size_t N>
    int32_t pick(const int32_t (&choices)[N]) {
        return choices[below(N)];
    }

    nv_item_value random_value() {
        nv_item_value value;
        uint64_t bits = rng_();
        memcpy(&value, &bits, sizeof(value));
        return value;
    }

    // Items around the valid ones, so the bounds are crossed now and then.
    int32_t item() {
        static const int32_t kItems[] = {1, 1, 2, 2, 3, 3, 0, -1, 4};
        return pick(kItems);
    }

    int32_t is_random() {
        static const int32_t kFlags[] = {0, 0, 1, 1, -1, INT_MIN, 7};
        return pick(kFlags);
    }

    int32_t odd_op() {
        static const int32_t kOps[] = {2, -1, 3, INT_MAX, INT_MIN};
        return pick(kOps);
    }

    int32_t item_field() {
        static const int32_t kFields[] = {0, 1, 2, 6, 7, 8, 255, 256, 257, -1};
        return pick(kFields);
    }

    // A file as a damaged device, a hand-written tool or a foreign writer may leave it: records
    // with odd ids, locks and lengths, duplicates, more than four of them (up to 15, past the
    // reader's header bound), or a cut anywhere.
    Bytes damaged_file() {
        Bytes file;
        if (one_in(4)) {
            file.resize(below(24));
            for (uint8_t& b : file) {
                b = static_cast<uint8_t>(rng_());
            }
            return file;
        }
        static const int32_t kLocks[] = {0, 1, 2, 255};
        static const int32_t kLengths[] = {0, 1, 1, 6, 6, 7, 8, 255};
        uint64_t records = below(16);
        for (uint64_t i = 0; i < records; ++i) {
            uint8_t length = static_cast<uint8_t>(pick(kLengths));
            file.insert(file.end(), {static_cast<uint8_t>(below(6)),
                                     static_cast<uint8_t>(pick(kLocks)), length});
            for (uint8_t b = 0; b < length; ++b) {
                file.push_back(static_cast<uint8_t>(rng_()));
            }
        }
        if (!file.empty() && one_in(3)) {
            file.resize(below(file.size()));
        }
        return file;
    }

  private:
    std::mt19937_64 rng_;
};

class CommandModelTest : public SandboxTest {
  protected:
    // The item table as the library exports it, put back after the test.
    ItemTableGuard defaults_;
};

TEST_F(CommandModelTest, RandomCallSequencesMatchTheModel) {
    const uint64_t seed = env_or("PELK_MODEL_SEED", kDefaultSeed);
    const uint64_t steps = env_or("PELK_MODEL_STEPS", kDefaultSteps);
    Steps next(seed);
    model::Store store;
    nv_item_def items[NV_MAX_STORED];
    memcpy(items, defaults_.saved(), sizeof(items));

    for (uint64_t step = 0; step < steps; ++step) {
        std::ostringstream call;
        const Bytes before = store.bytes;
        const bool existed = store.exists;
        int32_t got = 0;
        int32_t want = 0;
        nv_item_value got_value = next.random_value();
        nv_item_value want_value = got_value;

        uint64_t kind = next.below(100);
        if (kind < 70) {
            int32_t op = kind < 35 ? NV_CMD_WRITE : kind < 65 ? NV_CMD_READ : next.odd_op();
            int32_t item = next.item();
            int32_t is_random = next.is_random();
            call << "pelk_cmd(" << op << ", " << item << ", {" << hex(buffer_bytes(got_value))
                 << "}, " << is_random << ")";
            got = pelk_cmd(op, item, &got_value, is_random);
            want = model::command(store, items, op, item, want_value, is_random);
        } else if (kind < 85) {
            call << "pelk_is_random_addr()";
            got = pelk_is_random_addr();
            want = model::is_random_addr(store);
        } else if (kind < 90) {
            // A client changes the item table between calls, as the exported symbol allows, and
            // half the time puts the defaults back so that most writes stay meaningful.
            if (next.one_in(2)) {
                memcpy(items, defaults_.saved(), sizeof(items));
            } else {
                nv_item_def& row = items[next.below(NV_MAX_STORED)];
                int32_t& field = next.one_in(2) ? row.length : row.locked;
                field = next.item_field();
            }
            memcpy(nvItems, items, sizeof(items));
            call << "nvItems = {" << items[0].length << "," << items[0].locked << " "
                 << items[1].length << "," << items[1].locked << " " << items[2].length << ","
                 << items[2].locked << "}";
        } else if (kind < 98) {
            store.exists = true;
            store.bytes = next.damaged_file();
            put_store(store.bytes);
            call << "file = {" << hex(store.bytes) << "}";
        } else {
            store = model::Store();
            ASSERT_EQ(unlink(sandbox::kStorePath), existed ? 0 : -1) << strerror(errno);
            call << "file removed";
        }

        const bool exists = store_exists();
        const Bytes file = exists ? store_bytes() : Bytes();
        if (got != want || buffer_bytes(got_value) != buffer_bytes(want_value) ||
            exists != store.exists || file != store.bytes) {
            FAIL() << "step " << step << " of seed " << seed
                   << " (replay with PELK_MODEL_SEED=" << seed << " PELK_MODEL_STEPS=" << step + 1
                   << ")\n"
                   << "  file before: " << (existed ? "{" + hex(before) + "}" : "absent") << "\n"
                   << "  call:        " << call.str() << "\n"
                   << "  result:      " << got << ", model " << want << "\n"
                   << "  buffer:      {" << hex(buffer_bytes(got_value)) << "}, model {"
                   << hex(buffer_bytes(want_value)) << "}\n"
                   << "  file after:  " << (exists ? "{" + hex(file) + "}" : "absent") << ", model "
                   << (store.exists ? "{" + hex(store.bytes) + "}" : "absent");
        }
    }
}

}  // namespace
