/*
 * Computes SHA-256 by one of two routes, chosen in the constructor and kept for the object's life.
 * With the processor's SHA instructions, addData() compresses whole blocks straight from the input
 * and keeps the remainder in pending, and result() pads through addData() too. Otherwise a
 * libsodium state does all three steps.
 */
#include "registry/Sha256.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define QUILL_SHA_EXTENSIONS 1
#endif

struct Sha256::Portable
{
    crypto_hash_sha256_state state;
};

namespace {

#ifdef QUILL_SHA_EXTENSIONS

// FIPS 180-4, 4.2.2.
alignas(16) constexpr std::uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// CPUID leaf 1 reports SSSE3 and SSE4.1 in ECX, and leaf 7 reports SHA in EBX. All three are
// needed, because the compression function also uses byte shuffles and blends from the two older
// sets.
bool hasShaExtensions()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return false;
    }
    const bool ssse3 = (c & (1u << 9)) != 0;
    const bool sse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        return false;
    }
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

// The compression function over whole 64-byte blocks with the SHA extensions. The state is kept as the
// instructions want it (ABEF and CDGH); each group of four rounds takes four message words, each later group's
// words made from the four groups before it (sha256msg1/msg2, FIPS 180-4, 6.2.2 step 1).
__attribute__((target("sha,sse4.1,ssse3"))) void
compressWithExtensions(std::uint32_t* state, const unsigned char* data, std::size_t blocks)
{
    // Reverses the bytes within each 32-bit word, since SHA-256 reads its words big-endian: bytes
    // 61 62 63 80 become 0x61626380.
    const __m128i byteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // Variable names list the words from the highest lane to the lowest. The shuffles bring the
    // pairs ab, cd, ef and gh together, then the align and the blend join them as ABEF and CDGH.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        __m128i words[4];
        // Unrolled, so that the four groups of words stay in registers.
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            __m128i& current = words[group & 3];
            if (group < 4) {
                current =
                    _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)), byteOrder);
            } else {
                // words[group & 3] still holds the group four before.
                const __m128i& minus3 = words[(group + 1) & 3];
                const __m128i& minus2 = words[(group + 2) & 3];
                const __m128i& minus1 = words[(group + 3) & 3];
                // For group 4 (words 16 to 19), current holds words 0 to 3 and minus3 holds 4 to
                // 7. The align picks words 9 to 12, the ones seven back, and msg2 adds the part
                // that depends on the two words before each.
                current = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(current, minus3), _mm_alignr_epi8(minus1, minus2, 4)),
                    minus1);
            }
            __m128i message =
                _mm_add_epi32(current, _mm_load_si128(reinterpret_cast<const __m128i*>(roundConstants + 4 * group)));
            // Each instruction does two rounds with the low two message words and returns the new
            // ABEF, while the old ABEF serves as the next CDGH. The variables therefore swap roles
            // twice per group and end under their right names. The shuffle between them brings
            // down the upper two words.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }
    // Undoes the reordering done on entry, so that state again holds a to h in order.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

bool useExtensions()
{
#ifdef QUILL_SHA_EXTENSIONS
    static const bool supported = hasShaExtensions();
    return supported;
#else
    return false;
#endif
}

} // namespace

Sha256::Sha256()
{
    if (!useExtensions()) {
        portable = std::make_unique<Portable>();
        crypto_hash_sha256_init(&portable->state);
        return;
    }
    // FIPS 180-4, 5.3.3.
    state = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
}

// Defined here because unique_ptr needs the complete Portable type to delete it.
Sha256::~Sha256() = default;

void Sha256::addData(const char* data, qsizetype size)
{
    if (size <= 0) {
        return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    auto count = static_cast<std::size_t>(size);
    if (portable) {
        crypto_hash_sha256_update(&portable->state, bytes, count);
        return;
    }
#ifdef QUILL_SHA_EXTENSIONS
    length += count;
    if (pendingSize > 0) {
        // Tops up the unfinished block first. With 60 bytes pending and 10 added, 4 complete the
        // block and 6 go on to the code below.
        const std::size_t taken = std::min(count, pending.size() - pendingSize);
        std::memcpy(pending.data() + pendingSize, bytes, taken);
        pendingSize += taken;
        bytes += taken;
        count -= taken;
        if (pendingSize < pending.size()) {
            return;
        }
        compressWithExtensions(state.data(), pending.data(), 1);
        pendingSize = 0;
    }
    // The count of blocks may be 0, and then the state stays as it is. 200 bytes give 3 blocks and
    // leave 8 pending.
    compressWithExtensions(state.data(), bytes, count / 64);
    pendingSize = count % 64;
    std::memcpy(pending.data(), bytes + (count - pendingSize), pendingSize);
#endif
}

QByteArray Sha256::result()
{
    QByteArray digest(32, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(digest.data());
    if (portable) {
        crypto_hash_sha256_final(&portable->state, out);
        return digest;
    }
#ifdef QUILL_SHA_EXTENSIONS
    // FIPS 180-4, 5.1.1: a 1 bit, zeros, the length in bits as 64 bits big-endian, to a whole block.
    const std::uint64_t bits = length * 8;
    unsigned char tail[128] = {0x80};
    // Counts the 0x80 byte and the zeros up to the length field. With 3 bytes pending it is 53,
    // and 3 + 53 + 8 = 64. With 60 pending the length no longer fits in that block, so it is 60,
    // and 60 + 60 + 8 = 128.
    const std::size_t padding = (pendingSize < 56 ? 56 : 120) - pendingSize;
    for (int i = 0; i < 8; ++i) {
        tail[padding + static_cast<std::size_t>(i)] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    }
    // Adding the tail raises length as well, so the bit count has to be taken before this call.
    addData(reinterpret_cast<const char*>(tail), static_cast<qsizetype>(padding + 8));
    Q_ASSERT(pendingSize == 0);
    // The digest is the eight state words in order, each with its highest byte first.
    for (std::size_t i = 0; i < state.size(); ++i) {
        for (int byte = 0; byte < 4; ++byte) {
            out[4 * i + static_cast<std::size_t>(byte)] = static_cast<unsigned char>(state[i] >> (24 - 8 * byte));
        }
    }
#endif
    return digest;
}
