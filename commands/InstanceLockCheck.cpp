#include "commands/InstanceLockCheck.h"

#include "registry/InstanceLock.h"
#include "registry/Store.h"

CommandOutcome requireInstanceLock()
{
    CommandOutcome outcome;
    const QString database = Store::openFilePath();
    if (database.isEmpty()) {
        outcome.status = CommandOutcome::Status::RegistryRefused;
        return outcome;
    }
    // Without the lock, a second copy started meanwhile could walk the same files at the same time, each XORing the
    // other's work back, or take this copy's command in progress for an interrupted one and run it once more.
    switch (InstanceLock::take(database)) {
    case InstanceLock::State::Held:
        return outcome;
    case InstanceLock::State::HeldByAnother:
        outcome.status = CommandOutcome::Status::NoInstanceLock;
        outcome.problems = {
            {InstanceLock::filePathFor(database), QStringLiteral("另一个正在运行的 Quillbox 正在使用它")}};
        return outcome;
    case InstanceLock::State::CannotCreate:
        break;
    }
    outcome.status = CommandOutcome::Status::NoInstanceLock;
    outcome.problems = {{InstanceLock::filePathFor(database), QStringLiteral("无法创建")}};
    return outcome;
}
