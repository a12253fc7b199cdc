/*
 * Computes a 64-bit checksum of a page and, on request, XORs the page in place with a repeating
 * 32-byte key in the same pass; the sum covers the bytes as they were before. For each page the
 * lanes get their start values, whole stripes run through a portable, SSE2 or AVX2 loop, scalar
 * code adds the tail, and the lanes are folded. The loops must agree bit for bit, so that a sum
 * does not depend on the CPU. The loop is picked once and then shared by the callers, except
 * portable(), which names its own.
 */
#include "cipher/PageChecksum.h"

#include <QtEndian>

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define QUILL_CHECKSUM_SSE2 1
// MinGW cannot keep 32-byte vectors aligned on the stack, so Windows builds stop at SSE2.
#if (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#include <immintrin.h>
#define QUILL_CHECKSUM_AVX2 1
#endif
#endif

#if defined(_MSC_VER) && defined(_M_X64)
#include <intrin.h>
#endif

// The sum works on 64-byte stripes in 8 lanes of 64 bits. For each 64-bit word w of a stripe, d = w XOR a secret
// word; its lane adds lo32(d) * hi32(d), the neighbouring lane adds w itself. That is one 32x32-bit multiply per
// word, which SSE2 and AVX2 do two and four at a time. The secret word for lane j of stripe s is secret[s + j], a
// window that moves by one word per stripe, so the same bytes in another place give another sum. The lanes are
// folded into one value with 64x64->128-bit multiplies at the end.

namespace {

constexpr int lanes = 8;
constexpr int stripeBytes = 64;
constexpr int stripesPerPage = static_cast<int>(PageChecksum::pageSize / stripeBytes);
// The last stripe of a full page has index stripesPerPage - 1 and reads up to
// secret[stripesPerPage + 6], inside this range. The start and fold words lie behind it, so
// another page size moves them and changes the sums of short inputs too.
constexpr int windowEnd = stripesPerPage + lanes; // secret[0, windowEnd): the sliding windows
constexpr int initAt = windowEnd;                 // secret[initAt, +8): the lanes' start values
constexpr int foldAt = initAt + lanes;            // secret[foldAt, +8): mixed in when folding
constexpr int secretWords = foldAt + lanes;

// splitmix64 from a fixed seed: constants nobody chose by hand.
constexpr std::array<quint64, secretWords> makeSecret()
{
    std::array<quint64, secretWords> words{};
    quint64 state = 0x5175696c6c626f78ull;
    for (quint64& word : words) {
        state += 0x9E3779B97F4A7C15ull;
        quint64 z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word = z ^ (z >> 31);
    }
    return words;
}

alignas(64) constexpr std::array<quint64, secretWords> secret = makeSecret();

quint64 multiplyFold(quint64 a, quint64 b)
{
#if defined(__SIZEOF_INT128__)
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(a) * b;
    return static_cast<quint64>(product) ^ static_cast<quint64>(product >> 64);
#elif defined(_MSC_VER) && defined(_M_X64)
    quint64 high = 0;
    const quint64 low = _umul128(a, b, &high);
    return low ^ high;
#else
    const quint64 aLow = a & 0xFFFFFFFFu;
    const quint64 aHigh = a >> 32;
    const quint64 bLow = b & 0xFFFFFFFFu;
    const quint64 bHigh = b >> 32;
    const quint64 lowLow = aLow * bLow;
    const quint64 highLow = aHigh * bLow;
    const quint64 lowHigh = aLow * bHigh;
    const quint64 highHigh = aHigh * bHigh;
    // Cannot overflow: the largest value is (2^32 - 1)^2 + 2 * (2^32 - 1) = 2^64 - 1. For a = b =
    // 2^64 - 1, cross is 0xFFFFFFFF00000000, low is 1 and high is 2^64 - 2, the exact product.
    const quint64 cross = (lowLow >> 32) + (highLow & 0xFFFFFFFFu) + lowHigh;
    const quint64 low = (cross << 32) | (lowLow & 0xFFFFFFFFu);
    const quint64 high = highHigh + (highLow >> 32) + (cross >> 32);
    return low ^ high;
#endif
}

void startLanes(quint64* acc)
{
    for (int j = 0; j < lanes; ++j) {
        acc[j] = secret[initAt + j];
    }
}

quint64 fold(const quint64* acc, qsizetype length)
{
    quint64 h = static_cast<quint64>(length) * 0x9E3779B97F4A7C15ull;
    for (int j = 0; j < lanes; j += 2) {
        h += multiplyFold(acc[j] ^ secret[foldAt + j], acc[j + 1] ^ secret[foldAt + j + 1]);
    }
    // A multiply carries changes only towards higher bits; the shifts around it bring them back
    // down to the low ones.
    h ^= h >> 37;
    h *= 0x165667919E3779F9ull;
    h ^= h >> 32;
    return h;
}

void addStripe(quint64* acc, const unsigned char* stripe, int index)
{
    for (int j = 0; j < lanes; ++j) {
        // Read as little-endian on every machine, so the sum of the same bytes is the same
        // everywhere.
        const quint64 word = qFromLittleEndian<quint64>(stripe + 8 * j);
        const quint64 mixed = word ^ secret[index + j];
        acc[j] += (mixed & 0xFFFFFFFFu) * (mixed >> 32);
        // j ^ 1 swaps within pairs: 0 with 1, 2 with 3 and so on. The word still counts here when
        // one half of mixed is zero and the product loses the other half. Overflow wraps, as in
        // the vector additions.
        acc[j ^ 1] += word;
    }
}

void addStripesPortable(quint64* acc, const unsigned char* data, qsizetype stripes)
{
    for (qsizetype s = 0; s < stripes; ++s) {
        addStripe(acc, data + s * stripeBytes, static_cast<int>(s));
    }
}

// The key is 32 bytes and starts at its byte 0 with data[0], so a caller that begins inside a page
// must begin at a multiple of 32.
void xorStripes(unsigned char* data, qsizetype bytes, const unsigned char* key)
{
    for (qsizetype i = 0; i < bytes; ++i) {
        data[i] ^= key[i % 32];
    }
}

void addStripesThenXorPortable(quint64* acc, unsigned char* data, qsizetype stripes, const unsigned char* key)
{
    // The sum has to come first, as the XOR overwrites the bytes it reads.
    addStripesPortable(acc, data, stripes);
    xorStripes(data, stripes * stripeBytes, key);
}

#ifdef QUILL_CHECKSUM_SSE2
inline __m128i sseStripePart(__m128i acc, __m128i word, __m128i secretWords)
{
    const __m128i mixed = _mm_xor_si128(word, secretWords);
    // _mm_mul_epu32 multiplies only 32-bit elements 0 and 2. The shuffle puts elements 1 and 3
    // there, so each product is the low half times the high half of one 64-bit word; the other two
    // positions do not matter.
    const __m128i product = _mm_mul_epu32(mixed, _mm_shuffle_epi32(mixed, _MM_SHUFFLE(0, 3, 0, 1)));
    // This shuffle swaps the two 64-bit words, which is the j ^ 1 of addStripe.
    return _mm_add_epi64(acc, _mm_add_epi64(product, _mm_shuffle_epi32(word, _MM_SHUFFLE(1, 0, 3, 2))));
}

// With transform false nothing is stored and key is not read, which is why the plain wrapper may
// cast const away and pass a null key.
template <bool transform>
void addStripesSse2(quint64* lanesOut, unsigned char* data, qsizetype stripes, const unsigned char* key)
{
    __m128i acc[4];
    for (int v = 0; v < 4; ++v) {
        acc[v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanesOut + 2 * v));
    }
    __m128i keyLow = _mm_setzero_si128();
    __m128i keyHigh = _mm_setzero_si128();
    if (transform) {
        keyLow = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
        keyHigh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    }
    for (qsizetype s = 0; s < stripes; ++s) {
        unsigned char* stripe = data + s * stripeBytes;
        const quint64* window = secret.data() + s;
        for (int v = 0; v < 4; ++v) {
            auto* at = reinterpret_cast<__m128i*>(stripe + 16 * v);
            const __m128i word = _mm_loadu_si128(at);
            acc[v] = sseStripePart(acc[v], word, _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + 2 * v)));
            if (transform) {
                // word was loaded before this store, so the sum sees the original bytes. Parts 0
                // and 2 of a stripe start at key byte 0, parts 1 and 3 at key byte 16.
                _mm_storeu_si128(at, _mm_xor_si128(word, (v & 1) ? keyHigh : keyLow));
            }
        }
    }
    for (int v = 0; v < 4; ++v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanesOut + 2 * v), acc[v]);
    }
}

void addStripesSse2Plain(quint64* acc, const unsigned char* data, qsizetype stripes)
{
    addStripesSse2<false>(acc, const_cast<unsigned char*>(data), stripes, nullptr);
}

void addStripesThenXorSse2(quint64* acc, unsigned char* data, qsizetype stripes, const unsigned char* key)
{
    addStripesSse2<true>(acc, data, stripes, key);
}
#endif

#ifdef QUILL_CHECKSUM_AVX2
// The attribute lets this one function use AVX2 while the rest of the file is built for the
// baseline CPU, so it may be called only after the check in fastest().
template <bool transform>
__attribute__((target("avx2"))) void
addStripesAvx2(quint64* lanesOut, unsigned char* data, qsizetype stripes, const unsigned char* key)
{
    __m256i acc0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanesOut));
    __m256i acc1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanesOut + 4));
    __m256i keyWords = _mm256_setzero_si256();
    if (transform) {
        keyWords = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(key));
    }
    for (qsizetype s = 0; s < stripes; ++s) {
        auto* at = reinterpret_cast<__m256i*>(data + s * stripeBytes);
        const quint64* window = secret.data() + s;
        const __m256i word0 = _mm256_loadu_si256(at);
        const __m256i word1 = _mm256_loadu_si256(at + 1);
        const __m256i mixed0 = _mm256_xor_si256(word0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window)));
        const __m256i mixed1 =
            _mm256_xor_si256(word1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + 4)));
        // These shuffles stay within each 128-bit half, so the pairs are the same as in the SSE2
        // loop: words 0 and 1, 2 and 3.
        const __m256i product0 = _mm256_mul_epu32(mixed0, _mm256_shuffle_epi32(mixed0, _MM_SHUFFLE(0, 3, 0, 1)));
        const __m256i product1 = _mm256_mul_epu32(mixed1, _mm256_shuffle_epi32(mixed1, _MM_SHUFFLE(0, 3, 0, 1)));
        acc0 = _mm256_add_epi64(acc0, _mm256_add_epi64(product0, _mm256_shuffle_epi32(word0, _MM_SHUFFLE(1, 0, 3, 2))));
        acc1 = _mm256_add_epi64(acc1, _mm256_add_epi64(product1, _mm256_shuffle_epi32(word1, _MM_SHUFFLE(1, 0, 3, 2))));
        if (transform) {
            // The register holds the whole 32-byte key, so both halves of a stripe take it
            // unshifted.
            _mm256_storeu_si256(at, _mm256_xor_si256(word0, keyWords));
            _mm256_storeu_si256(at + 1, _mm256_xor_si256(word1, keyWords));
        }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanesOut), acc0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanesOut + 4), acc1);
}

void addStripesAvx2Plain(quint64* acc, const unsigned char* data, qsizetype stripes)
{
    addStripesAvx2<false>(acc, const_cast<unsigned char*>(data), stripes, nullptr);
}

void addStripesThenXorAvx2(quint64* acc, unsigned char* data, qsizetype stripes, const unsigned char* key)
{
    addStripesAvx2<true>(acc, data, stripes, key);
}
#endif

using AddStripes = void (*)(quint64*, const unsigned char*, qsizetype);
using AddStripesThenXor = void (*)(quint64*, unsigned char*, qsizetype, const unsigned char*);

struct Implementation
{
    AddStripes add = addStripesPortable;
    AddStripesThenXor addThenXor = addStripesThenXorPortable;
};

// Later choices replace earlier ones, from portable to AVX2. Both members of a pair come from the
// same instruction set.
Implementation fastest()
{
    Implementation chosen;
#ifdef QUILL_CHECKSUM_SSE2
    chosen = {addStripesSse2Plain, addStripesThenXorSse2};
#endif
#ifdef QUILL_CHECKSUM_AVX2
    if (__builtin_cpu_supports("avx2")) {
        chosen = {addStripesAvx2Plain, addStripesThenXorAvx2};
    }
#endif
    return chosen;
}

const Implementation& implementation()
{
    // Initialised on the first call, which C++ makes thread-safe; the CPU is not asked again.
    static const Implementation chosen = fastest();
    return chosen;
}

// The bytes after the last whole stripe, as one more stripe padded with zeros; the length, folded in at the end,
// tells the padding from real zeros.
void addTail(quint64* acc, const unsigned char* data, qsizetype length)
{
    // For length 130, whole is 2 and rest is 2: bytes 128 and 129 go into a zeroed stripe that is
    // added with index 2, the window following those of stripes 0 and 1.
    const qsizetype whole = length / stripeBytes;
    const qsizetype rest = length % stripeBytes;
    if (rest == 0) {
        return;
    }
    unsigned char stripe[stripeBytes] = {};
    std::memcpy(stripe, data + whole * stripeBytes, static_cast<size_t>(rest));
    addStripe(acc, stripe, static_cast<int>(whole));
}

// add must handle whole stripes from index 0. For an empty input neither it nor addTail adds
// anything, and the result comes from the start values and the length alone.
quint64 checksum(const unsigned char* data, qsizetype length, AddStripes add)
{
    Q_ASSERT(length >= 0 && length <= PageChecksum::pageSize);
    quint64 acc[lanes];
    startLanes(acc);
    add(acc, data, length / stripeBytes);
    addTail(acc, data, length);
    return fold(acc, length);
}

} // namespace

quint64 PageChecksum::of(const char* data, qsizetype length)
{
    return checksum(reinterpret_cast<const unsigned char*>(data), length, implementation().add);
}

// Gives the same value as of(), but through the scalar loop whatever the CPU, so the two can be
// compared.
quint64 PageChecksum::portable(const char* data, qsizetype length)
{
    return checksum(reinterpret_cast<const unsigned char*>(data), length, addStripesPortable);
}

namespace {

quint64 checksumThenTransform(unsigned char* bytes, qsizetype length, const unsigned char* key, AddStripesThenXor add)
{
    Q_ASSERT(length >= 0 && length <= PageChecksum::pageSize);
    quint64 acc[lanes];
    startLanes(acc);
    const qsizetype whole = length / stripeBytes;
    add(acc, bytes, whole, key);
    // Must run before the XOR below, because it reads the tail's original bytes. For length 100,
    // add has summed and changed bytes 0 to 63; bytes 64 to 99 are summed here and changed next.
    addTail(acc, bytes, length);
    // Whole stripes are 64 bytes, so the key stream stands at its byte 0 again where the tail begins.
    xorStripes(bytes + whole * stripeBytes, length - whole * stripeBytes, key);
    return fold(acc, length);
}

} // namespace

// XOR undoes itself, so a second call with the same key restores the bytes; the sum it returns is
// then that of the transformed bytes.
quint64 PageChecksum::ofThenTransform(char* data, qsizetype length, const char* key)
{
    return checksumThenTransform(reinterpret_cast<unsigned char*>(data),
                                 length,
                                 reinterpret_cast<const unsigned char*>(key),
                                 implementation().addThenXor);
}

// pageSize must be above zero, or the loop would not advance, and at most PageChecksum::pageSize.
// sums needs 8 bytes for each page begun: length 250 with pageSize 100 gives pages of 100, 100 and
// 50 bytes and fills 24 bytes.
void PageChecksum::pagesThenTransform(char* data, qint64 length, qsizetype pageSize, const char* key, char* sums)
{
    const AddStripesThenXor add = implementation().addThenXor;
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key);
    for (qint64 at = 0; at < length; at += pageSize, sums += 8) {
        const auto pageLength = static_cast<qsizetype>(qMin<qint64>(pageSize, length - at));
        // Each page starts again at key byte 0 and stripe 0, so its sum and its bytes do not
        // depend on its place in the buffer. Sums are stored little-endian.
        qToLittleEndian(checksumThenTransform(bytes + at, pageLength, keyBytes, add), sums);
    }
}
