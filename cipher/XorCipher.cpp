#include "cipher/XorCipher.h"

#include <QCryptographicHash>

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QUILL_XOR_SSE2 1
#endif

QByteArray XorCipher::deriveKey(const QString& password)
{
    return QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256);
}

// The transform runs on every byte the check fingerprints and on every chunk the walk puts back, so it must not be a
// byte at a time whatever the build's flags: GCC at -O2 leaves a loop of `char` XORs as it is, since the key might
// alias the data. The key is copied out first (so nothing aliases it), then 64 bytes go at a time, as four 16-byte
// vectors where every x86-64 processor has them (SSE2) and as eight 8-byte words elsewhere. Loads and stores are
// unaligned: a chunk may start anywhere in memory, only its position in the file is a multiple of 32.
void XorCipher::transform(char* data, qint64 length, const QByteArray& key)
{
    Q_ASSERT(key.size() == keyLength);
    alignas(16) unsigned char k[keyLength];
    std::memcpy(k, key.constData(), keyLength);
    qint64 i = 0;
#ifdef QUILL_XOR_SSE2
    const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(k));
    const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(k + 16));
    for (; i + 64 <= length; i += 64) {
        auto* at = reinterpret_cast<__m128i*>(data + i);
        const __m128i w0 = _mm_loadu_si128(at);
        const __m128i w1 = _mm_loadu_si128(at + 1);
        const __m128i w2 = _mm_loadu_si128(at + 2);
        const __m128i w3 = _mm_loadu_si128(at + 3);
        _mm_storeu_si128(at, _mm_xor_si128(w0, low));
        _mm_storeu_si128(at + 1, _mm_xor_si128(w1, high));
        _mm_storeu_si128(at + 2, _mm_xor_si128(w2, low));
        _mm_storeu_si128(at + 3, _mm_xor_si128(w3, high));
    }
#else
    quint64 kw[4];
    std::memcpy(kw, k, sizeof kw);
    for (; i + 64 <= length; i += 64) {
        quint64 w[8];
        std::memcpy(w, data + i, sizeof w);
        w[0] ^= kw[0];
        w[1] ^= kw[1];
        w[2] ^= kw[2];
        w[3] ^= kw[3];
        w[4] ^= kw[0];
        w[5] ^= kw[1];
        w[6] ^= kw[2];
        w[7] ^= kw[3];
        std::memcpy(data + i, w, sizeof w);
    }
#endif
    // Fewer than 64 bytes left, starting at key byte 0 again (64 is a multiple of the key's length).
    for (int j = 0; i < length; ++i, ++j) {
        data[i] = static_cast<char>(data[i] ^ k[j % keyLength]);
    }
}
