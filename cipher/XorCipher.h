#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

/// The cipher itself: byte i of a file becomes byte i XOR key byte (i mod 32), the key stream starting again at every
/// file; nothing is added or removed, and the transform is its own inverse. The key is the password's SHA-256 digest.
/// PageChecksum::ofThenTransform applies the same transform while it checksums a page, for the walk's batches.
class XorCipher
{
public:
    /// Length of a key from deriveKey.
    static constexpr int keyLength = 32;

    /// The 32-byte raw SHA-256 digest of the password's UTF-8 bytes. Every character counts (no trimming).
    static QByteArray deriveKey(const QString& password);

    /// Transforms `length` bytes in place that start at a multiple of 32 in their file (key byte 0 at data[0]), as
    /// every chunk and page of a walk does. `key`: keyLength bytes.
    static void transform(char* data, qint64 length, const QByteArray& key);
};
