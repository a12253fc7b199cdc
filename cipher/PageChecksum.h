#pragma once

#include <QtGlobal>

/// 64-bit checksums of file pages, so that a later look at a page tells whether it still holds the bytes it had or
/// their transform.
///
/// Not cryptographic: it only has to tell a page's bytes from those bytes XORed with a key stream, and from bytes
/// changed in any other way, with a chance of a false match of about 2^-64; and it has to cost far less than reading
/// and writing the page. Every implementation (portable, SSE2, AVX2) gives the same value on every machine, so a
/// checksum recorded on one machine is checked on another.
namespace PageChecksum {

/// The most bytes one checksum covers.
constexpr qsizetype pageSize = 4096;

/// Checksum of `length` bytes, 0 <= length <= pageSize.
quint64 of(const char* data, qsizetype length);

/// Checksum of the `length` bytes as they are, which are then XORed in place with the 32-byte key, key byte 0 at
/// data[0] (pages start at multiples of 32 in a file, where the key stream starts over). One pass over the bytes.
quint64 ofThenTransform(char* data, qsizetype length, const char* key);

/// ofThenTransform for each page of `pageSize` bytes (the last one may be shorter) of `length` bytes that start at a
/// page boundary, the checksums stored little-endian, 8 bytes each, at `sums`. pageSize: a multiple of 64, at most
/// pageSize above.
void pagesThenTransform(char* data, qint64 length, qsizetype pageSize, const char* key, char* sums);

/// The portable implementation behind `of`, which the vector implementations match bit for bit.
quint64 portable(const char* data, qsizetype length);

} // namespace PageChecksum
