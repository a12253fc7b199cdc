#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <thread>

/// The password's Argon2id hash (PasswordVerifier: a new verifier, or the check of a stored one) on a thread of its
/// own, so that a command's check lists and opens the files meanwhile and the user waits for the longer of the two.
///
/// Only the hash runs there: no registry, no file. The thread never outlives the object: wait() joins it, and the
/// destructor joins one not waited for (a refusal found while the hash still runs).
class PasswordHash
{
public:
    PasswordHash() = default;
    ~PasswordHash();
    PasswordHash(const PasswordHash&) = delete;
    PasswordHash& operator=(const PasswordHash&) = delete;

    /// Starts making a new verifier of `password` (PasswordVerifier::create).
    void create(const QString& password);

    /// Starts checking `password` against the verifier `stored` (PasswordVerifier::matches).
    void match(const QString& stored, const QString& password);

    /// True once create() or match() has started the hash.
    [[nodiscard]] bool started() const { return begun; }

    /// Waits for the hash to end; verifier() and matched() may be read after it.
    void wait();

    /// create()'s verifier, empty when hashing failed.
    [[nodiscard]] const QString& verifier() const { return made; }

    /// match()'s answer.
    [[nodiscard]] bool matched() const { return matches; }

    /// True once match()'s hash has ended without a match, without waiting: the check need not go on.
    [[nodiscard]] bool foundWrong() const { return checking && ended.load(std::memory_order_acquire) && !matches; }

private:
    void start(std::function<void()> hash);

    std::thread thread;
    bool begun = false;
    bool checking = false; // match(), not create()
    // Written by the hash's thread before `ended`, read once it has been joined or `ended` is seen.
    QString made;
    bool matches = false;
    std::atomic<bool> ended{false};
};
