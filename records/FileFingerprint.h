#pragma once

#include <QtGlobal>

/// A cheap sign of a file's content: the checksums (PageChecksum) of its first and of its last page of
/// PageChecksum::pageSize bytes, the last one starting at a multiple of that size (for a file of one page, both are
/// that page). It tells a file's bytes from their transform, and notices most other changes.
struct FileFingerprint
{
    quint64 head = 0;
    quint64 tail = 0;

    friend bool operator==(const FileFingerprint& a, const FileFingerprint& b)
    {
        return a.head == b.head && a.tail == b.tail;
    }
    friend bool operator!=(const FileFingerprint& a, const FileFingerprint& b) { return !(a == b); }
};
