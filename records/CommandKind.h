#pragma once

/// What a folder command does to its files. The values are the ones the command's record stores (pending_command.kind).
enum class CommandKind
{
    Encrypt = 0,
    Decrypt = 1,
};
