#pragma once

#include "commands/CommandOutcome.h"

/// The first check of every command that changes files (encryption, decryption, completing an interrupted one):
/// takes the single-copy lock beside the open registry database (InstanceLock), trying again when this copy does not
/// hold it yet, since it may have started while the lock file could not be created.
///
/// Completed when this copy holds it. NoInstanceLock when it cannot be created or another running copy holds it
/// (problems names the lock file and which of the two); RegistryRefused when no database is open. Changes no file.
[[nodiscard]] CommandOutcome requireInstanceLock();
