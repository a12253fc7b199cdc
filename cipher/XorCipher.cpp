#include "cipher/XorCipher.h"

#include <QCryptographicHash>

QByteArray XorCipher::deriveKey(const QString& password)
{
    return QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256);
}

void XorCipher::transform(char* data, qint64 length, const QByteArray& key)
{
    Q_ASSERT(key.size() == keyLength);
    const char* k = key.constData();
    qint64 i = 0;
    for (; i + keyLength <= length; i += keyLength) {
        for (int j = 0; j < keyLength; ++j) {
            data[i + j] = static_cast<char>(data[i + j] ^ k[j]);
        }
    }
    for (int j = 0; i < length; ++i, ++j) {
        data[i] = static_cast<char>(data[i] ^ k[j]);
    }
}
