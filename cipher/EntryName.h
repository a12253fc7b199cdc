#pragma once

#include "platform/NativeFiles.h"

#include <QString>

/// A name read from a folder, against the text the program keeps of it (every path in the walk, the progress record
/// and the boxes is text). Internal to the walk.
class EntryName
{
public:
    /// Whether `text`, the name as the walk decoded it, leads back to the same name. False for a name that is no
    /// valid text: bytes that are not UTF-8 on Unix, which decode to U+FFFD and so to another name or none; an
    /// unpaired surrogate on Windows, which the progress record, kept as UTF-8, cannot hold.
    [[nodiscard]] static bool survivesAsText(const NativeString& name, const QString& text);

    /// The name for the user: its text, with each byte that is no part of valid UTF-8 written as \xFF (Unix), or
    /// each unpaired surrogate as \uD800 (Windows).
    [[nodiscard]] static QString visible(const NativeString& name);
};
