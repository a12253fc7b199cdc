#pragma once

#include <QString>

/// Salted, deliberately slow password verifiers (Argon2id), kept in the registry instead of the password itself.
///
/// A verifier is libsodium's encoded string: "$argon2id$v=19$m=…,t=…,p=…$<salt>$<hash>". It carries everything
/// a later check needs. Values that do not start with the marker are legacy plain-text passwords.
class PasswordVerifier
{
public:
    /// The prefix that identifies a verifier.
    static const QString marker;

    /// Memory cost in bytes and number of passes used for every new verifier.
    static constexpr qsizetype memoryCost = 64 * 1024 * 1024;
    static constexpr unsigned long long passes = 3;

    /// A new verifier of the password's UTF-8 bytes, with a fresh random salt. Empty if hashing failed
    /// (the library could not start or the memory could not be had); callers must treat that as a failure.
    [[nodiscard]] static QString create(const QString& password);

    /// True when the stored value is in verifier form.
    [[nodiscard]] static bool isVerifier(const QString& stored);

    /// True when the password matches the stored value: a verifier is checked by hashing the password again with
    /// the stored parameters and salt; any other value is a plain-text password and must equal it exactly.
    [[nodiscard]] static bool matches(const QString& stored, const QString& password);
};
