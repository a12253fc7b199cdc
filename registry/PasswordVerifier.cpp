/*
 * Makes and checks the stored form of registry passwords with libsodium's Argon2id string
 * functions. create() returns an encoded string holding cost settings, salt and hash, and
 * matches() uses isVerifier() to choose between hashing again and plain comparison. Both hashing
 * paths start the library through sodiumReady() first.
 */
#include "registry/PasswordVerifier.h"

#include <sodium.h>

const QString PasswordVerifier::marker = QStringLiteral("$argon2id$");

namespace {

bool sodiumReady()
{
    // sodium_init is safe to call repeatedly; it returns 1 once already initialised.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

QString PasswordVerifier::create(const QString& password)
{
    if (!sodiumReady()) {
        return {};
    }
    const QByteArray bytes = password.toUtf8();
    char encoded[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(encoded,
                              bytes.constData(),
                              static_cast<unsigned long long>(bytes.size()),
                              passes,
                              static_cast<size_t>(memoryCost),
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return {};
    }
    QString verifier = QString::fromLatin1(encoded);
    sodium_memzero(encoded, sizeof encoded);
    return verifier;
}

bool PasswordVerifier::isVerifier(const QString& stored)
{
    return stored.startsWith(marker);
}

bool PasswordVerifier::matches(const QString& stored, const QString& password)
{
    if (!isVerifier(stored)) {
        return stored == password;
    }
    if (!sodiumReady()) {
        return false;
    }
    const QByteArray encoded = stored.toLatin1();
    // crypto_pwhash_STRBYTES counts the terminating zero, so a string from create() is at least
    // one character shorter. A longer stored value that merely begins with the marker is refused
    // before any hashing.
    if (encoded.size() >= crypto_pwhash_STRBYTES) {
        return false;
    }
    const QByteArray bytes = password.toUtf8();
    return crypto_pwhash_str_verify(encoded.constData(),
                                    bytes.constData(),
                                    static_cast<unsigned long long>(bytes.size())) == 0;
}
