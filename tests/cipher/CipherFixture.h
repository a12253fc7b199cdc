#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>

#include <map>

// Small helpers for real files in a temporary folder, and the transform written out the obvious way to check against.
namespace CipherFixture {

inline QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(generator.bounded(256));
    }
    return bytes;
}

// The key written out the obvious way: the raw SHA-256 digest of the password's UTF-8 bytes.
inline QByteArray referenceKey(const QString& password)
{
    return QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256);
}

// Byte i XOR key byte (i mod 32), one byte at a time.
inline QByteArray referenceXor(const QByteArray& plain, const QByteArray& key)
{
    QByteArray out = plain;
    for (qsizetype i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
    }
    return out;
}

using Tree = std::map<QString, QByteArray>; // relative path -> content

// referenceXor over every file of a tree.
inline Tree referenceTransform(const Tree& tree, const QByteArray& key)
{
    Tree out;
    for (const auto& [relative, content] : tree) {
        out[relative] = referenceXor(content, key);
    }
    return out;
}

// Creates the file and any missing folders above it.
inline bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace CipherFixture
