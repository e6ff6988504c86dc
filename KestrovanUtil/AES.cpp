// AES-256 block cipher (FIPS 197) and CBC mode with PKCS#7 padding (SP 800-38A).
// Decryption runs the equivalent inverse cipher, so both directions share the
// round structure and the decryption schedule is computed once per key.
#include <array>
#include <cstring>

#include "AES.h"
#include "Text.h"

namespace {

constexpr uint8_t xtime(uint8_t x) {
    return static_cast<uint8_t>((x << 1) ^ ((x >> 7) * 0x1b));
}

constexpr uint8_t gfMultiply(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return product;
}

constexpr uint8_t rotateLeft8(uint8_t x, int n) {
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// The S-box is derived from its definition (multiplicative inverse in GF(2^8),
// then the affine map) rather than typed in, so a table typo cannot creep in.
constexpr std::array<uint8_t, 256> makeSbox() {
    std::array<uint8_t, 256> box{};
    for (int x = 0; x < 256; ++x) {
        // x^254 is the inverse of x (and 0 for 0).
        uint8_t inverse = 1;
        uint8_t base = static_cast<uint8_t>(x);
        for (int e = 254; e != 0; e >>= 1) {
            if (e & 1) inverse = gfMultiply(inverse, base);
            base = gfMultiply(base, base);
        }
        if (x == 0) inverse = 0;
        box[x] = static_cast<uint8_t>(inverse ^ rotateLeft8(inverse, 1) ^ rotateLeft8(inverse, 2) ^
                                      rotateLeft8(inverse, 3) ^ rotateLeft8(inverse, 4) ^ 0x63);
    }
    return box;
}

constexpr std::array<uint8_t, 256> makeInverseSbox(const std::array<uint8_t, 256>& box) {
    std::array<uint8_t, 256> inverse{};
    for (int x = 0; x < 256; ++x) inverse[box[x]] = static_cast<uint8_t>(x);
    return inverse;
}

constexpr std::array<uint8_t, 256> kSbox = makeSbox();
constexpr std::array<uint8_t, 256> kInverseSbox = makeInverseSbox(kSbox);
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);
static_assert(kInverseSbox[0x63] == 0x00);

constexpr size_t kScheduleWords = 4 * (kAes256Rounds + 1);

constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return (static_cast<uint32_t>(b0) << 24) | (static_cast<uint32_t>(b1) << 16) |
           (static_cast<uint32_t>(b2) << 8) | b3;
}

constexpr uint32_t rotateRight(uint32_t w, int n) { return (w >> n) | (w << (32 - n)); }

// Round tables: one round of a column is four look-ups, one per state byte, each giving
// the S-box (or inverse S-box) output already multiplied by the MixColumns (or
// InvMixColumns) coefficients of its row. Table t is table 0 turned right by 8 t bits.
// Encryption: 2s, s, s, 3s. Decryption: 14s', 9s', 13s', 11s' for s' = InvSubBytes.
using RoundTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr RoundTables makeEncryptTables() {
    RoundTables tables{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = kSbox[x];
        uint32_t w = word(gfMultiply(s, 2), s, s, gfMultiply(s, 3));
        for (int t = 0; t < 4; ++t) tables[t][x] = t == 0 ? w : rotateRight(w, 8 * t);
    }
    return tables;
}

constexpr RoundTables makeDecryptTables() {
    RoundTables tables{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = kInverseSbox[x];
        uint32_t w = word(gfMultiply(s, 14), gfMultiply(s, 9), gfMultiply(s, 13), gfMultiply(s, 11));
        for (int t = 0; t < 4; ++t) tables[t][x] = t == 0 ? w : rotateRight(w, 8 * t);
    }
    return tables;
}

constexpr RoundTables kEncrypt = makeEncryptTables();
constexpr RoundTables kDecrypt = makeDecryptTables();
// FIPS 197 appendix: MixColumns of the S-box output of 0x00 and InvMixColumns of 0x52.
static_assert(kEncrypt[0][0x00] == 0xc66363a5u && kDecrypt[0][0x00] == 0x51f4a750u);

uint32_t subWord(uint32_t w) {
    return word(kSbox[w >> 24], kSbox[(w >> 16) & 0xff], kSbox[(w >> 8) & 0xff], kSbox[w & 0xff]);
}

// InvMixColumns of one column word: the decryption tables undo the inverse S-box
// when fed the S-box output.
uint32_t inverseMixWord(uint32_t w) {
    return kDecrypt[0][kSbox[w >> 24]] ^ kDecrypt[1][kSbox[(w >> 16) & 0xff]] ^
           kDecrypt[2][kSbox[(w >> 8) & 0xff]] ^ kDecrypt[3][kSbox[w & 0xff]];
}

void expandKey(const uint8_t key[32], uint32_t w[kScheduleWords]) {
    constexpr size_t nk = kAes256KeySize / 4;
    for (size_t i = 0; i < nk; ++i) w[i] = word(key[4 * i], key[4 * i + 1], key[4 * i + 2], key[4 * i + 3]);
    uint8_t roundConstant = 1;
    for (size_t i = nk; i < kScheduleWords; ++i) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            temp = subWord((temp << 8) | (temp >> 24)) ^ (static_cast<uint32_t>(roundConstant) << 24);
            roundConstant = xtime(roundConstant);
        } else if (i % nk == 4) {
            temp = subWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
}

// The state is four column words, each holding its column's bytes in input order
// (row 0 in the top byte), as the round keys do.
struct State {
    uint32_t c0, c1, c2, c3;
};

uint32_t loadWord(const uint8_t* in) { return word(in[0], in[1], in[2], in[3]); }

void storeWord(uint32_t w, uint8_t* out) {
    out[0] = static_cast<uint8_t>(w >> 24);
    out[1] = static_cast<uint8_t>(w >> 16);
    out[2] = static_cast<uint8_t>(w >> 8);
    out[3] = static_cast<uint8_t>(w);
}

// One column of a round: row r of the new column comes from column a (row 0), b (row 1),
// c (row 2) and d (row 3) of the old state.
inline uint32_t column(const RoundTables& t, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t key) {
    return t[0][a >> 24] ^ t[1][(b >> 16) & 0xff] ^ t[2][(c >> 8) & 0xff] ^ t[3][d & 0xff] ^ key;
}

inline uint32_t lastColumn(const std::array<uint8_t, 256>& box, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                           uint32_t key) {
    return word(box[a >> 24], box[(b >> 16) & 0xff], box[(c >> 8) & 0xff], box[d & 0xff]) ^ key;
}

}  // namespace

void aes256SetEncryptKey(Aes256Context* context, const uint8_t key[32]) {
    if (context == nullptr || key == nullptr) return;
    expandKey(key, context->roundKeys);
    context->blockSize = kAesBlockSize;
}

void aes256SetDecryptKey(Aes256Context* context, const uint8_t key[32]) {
    if (context == nullptr || key == nullptr) return;
    uint32_t w[kScheduleWords];
    expandKey(key, w);
    for (int round = 0; round <= kAes256Rounds; ++round) {
        const uint32_t* source = w + 4 * (kAes256Rounds - round);
        uint32_t* target = context->roundKeys + 4 * round;
        bool inner = round != 0 && round != kAes256Rounds;
        for (int c = 0; c < 4; ++c) target[c] = inner ? inverseMixWord(source[c]) : source[c];
    }
    secureZero(w, sizeof w);
    context->blockSize = kAesBlockSize;
}

// Rows shift left when encrypting: row r of column c comes from column c + r.
void aes256EncryptBlock(const Aes256Context* context, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t* k = context->roundKeys;
    State s{loadWord(in) ^ k[0], loadWord(in + 4) ^ k[1], loadWord(in + 8) ^ k[2], loadWord(in + 12) ^ k[3]};
    for (int round = 1; round < kAes256Rounds; ++round) {
        k += 4;
        s = State{column(kEncrypt, s.c0, s.c1, s.c2, s.c3, k[0]), column(kEncrypt, s.c1, s.c2, s.c3, s.c0, k[1]),
                  column(kEncrypt, s.c2, s.c3, s.c0, s.c1, k[2]), column(kEncrypt, s.c3, s.c0, s.c1, s.c2, k[3])};
    }
    k += 4;
    s = State{lastColumn(kSbox, s.c0, s.c1, s.c2, s.c3, k[0]), lastColumn(kSbox, s.c1, s.c2, s.c3, s.c0, k[1]),
              lastColumn(kSbox, s.c2, s.c3, s.c0, s.c1, k[2]), lastColumn(kSbox, s.c3, s.c0, s.c1, s.c2, k[3])};
    storeWord(s.c0, out);
    storeWord(s.c1, out + 4);
    storeWord(s.c2, out + 8);
    storeWord(s.c3, out + 12);
}

// The equivalent inverse cipher: the same round shape with the inverse tables, rows
// shifting right (row r of column c comes from column c - r).
void aes256DecryptBlock(const Aes256Context* context, const uint8_t in[16], uint8_t out[16]) {
    const uint32_t* k = context->roundKeys;
    State s{loadWord(in) ^ k[0], loadWord(in + 4) ^ k[1], loadWord(in + 8) ^ k[2], loadWord(in + 12) ^ k[3]};
    for (int round = 1; round < kAes256Rounds; ++round) {
        k += 4;
        s = State{column(kDecrypt, s.c0, s.c3, s.c2, s.c1, k[0]), column(kDecrypt, s.c1, s.c0, s.c3, s.c2, k[1]),
                  column(kDecrypt, s.c2, s.c1, s.c0, s.c3, k[2]), column(kDecrypt, s.c3, s.c2, s.c1, s.c0, k[3])};
    }
    k += 4;
    s = State{lastColumn(kInverseSbox, s.c0, s.c3, s.c2, s.c1, k[0]), lastColumn(kInverseSbox, s.c1, s.c0, s.c3, s.c2, k[1]),
              lastColumn(kInverseSbox, s.c2, s.c1, s.c0, s.c3, k[2]), lastColumn(kInverseSbox, s.c3, s.c2, s.c1, s.c0, k[3])};
    storeWord(s.c0, out);
    storeWord(s.c1, out + 4);
    storeWord(s.c2, out + 8);
    storeWord(s.c3, out + 12);
}

void aes256Wipe(Aes256Context* context) {
    if (context != nullptr) secureZero(context, sizeof *context);
}

size_t aes256CbcPaddedLength(size_t length) {
    return (length / kAesBlockSize) * kAesBlockSize + kAesBlockSize;
}

int aes256CbcEncrypt(const Aes256Context* context, const uint8_t iv[16], const uint8_t* in,
                     size_t length, uint8_t* out, size_t capacity, size_t* outLength) {
    if (context == nullptr || context->blockSize != kAesBlockSize) return kAesErrorNoBlockSize;
    if (iv == nullptr || out == nullptr || (in == nullptr && length != 0)) return kAesErrorNoSpace;
    if (length > SIZE_MAX - kAesBlockSize) return kAesErrorNoSpace;
    size_t total = aes256CbcPaddedLength(length);
    if (capacity < total) return kAesErrorNoSpace;

    uint8_t chain[16];
    std::memcpy(chain, iv, 16);
    size_t whole = length / kAesBlockSize * kAesBlockSize;
    for (size_t at = 0; at < whole; at += kAesBlockSize) {
        for (size_t i = 0; i < kAesBlockSize; ++i) chain[i] ^= in[at + i];
        aes256EncryptBlock(context, chain, chain);
        std::memcpy(out + at, chain, kAesBlockSize);
    }
    // The last block: the remaining bytes, then p bytes of value p (1..16).
    size_t rest = length - whole;
    uint8_t pad = static_cast<uint8_t>(kAesBlockSize - rest);
    for (size_t i = 0; i < kAesBlockSize; ++i) chain[i] ^= i < rest ? in[whole + i] : pad;
    aes256EncryptBlock(context, chain, chain);
    std::memcpy(out + whole, chain, kAesBlockSize);
    secureZero(chain, sizeof chain);
    if (outLength != nullptr) *outLength = total;
    return 0;
}

int aes256CbcDecrypt(const Aes256Context* context, const uint8_t iv[16], const uint8_t* in,
                     size_t length, uint8_t* out, size_t capacity, size_t* outLength) {
    if (context == nullptr || context->blockSize != kAesBlockSize) return kAesErrorNoBlockSize;
    if (length % kAesBlockSize != 0) return kAesErrorBadLength;
    // Without any block there is no padding to find.
    if (length == 0) return kAesErrorBadPadding;
    if (iv == nullptr || in == nullptr || out == nullptr || capacity < length) return kAesErrorNoSpace;

    uint8_t chain[16];
    uint8_t block[16];
    std::memcpy(chain, iv, 16);
    for (size_t at = 0; at < length; at += kAesBlockSize) {
        aes256DecryptBlock(context, in + at, block);
        for (size_t i = 0; i < kAesBlockSize; ++i) block[i] ^= chain[i];
        std::memcpy(chain, in + at, kAesBlockSize);
        std::memcpy(out + at, block, kAesBlockSize);
    }
    secureZero(block, sizeof block);
    secureZero(chain, sizeof chain);

    const uint8_t* last = out + length - kAesBlockSize;
    uint8_t pad = last[kAesBlockSize - 1];
    // A last byte of 0 stands for zero padding: nothing is removed.
    bool good = pad <= kAesBlockSize;
    if (good) {
        uint8_t differ = 0;
        for (size_t i = kAesBlockSize - pad; i < kAesBlockSize; ++i) differ |= last[i] ^ pad;
        good = differ == 0;
    }
    if (!good) {
        secureZero(out, length);
        return kAesErrorBadPadding;
    }
    if (outLength != nullptr) *outLength = length - pad;
    return 0;
}
