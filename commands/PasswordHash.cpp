#include "commands/PasswordHash.h"

#include "registry/PasswordVerifier.h"

#include <system_error>

PasswordHash::~PasswordHash()
{
    wait();
}

void PasswordHash::create(const QString& password)
{
    // The password is shared with the command (Qt's implicit sharing): the thread makes no copy of its characters.
    start([this, password] { made = PasswordVerifier::create(password); });
}

void PasswordHash::match(const QString& stored, const QString& password)
{
    checking = true;
    start([this, stored, password] { matches = PasswordVerifier::matches(stored, password); });
}

void PasswordHash::start(std::function<void()> hash)
{
    Q_ASSERT(!begun); // one hash an object: its results are read once it is joined
    begun = true;
    hash = [this, hash = std::move(hash)] {
        hash();
        ended.store(true, std::memory_order_release);
    };
    try {
        // A copy, so that `hash` is still whole when no thread could be made.
        thread = std::thread(hash);
    } catch (const std::system_error&) {
        // No thread to be had: the hash on this one, as before it had its own.
        hash();
    }
}

void PasswordHash::wait()
{
    if (thread.joinable()) {
        thread.join();
    }
}
