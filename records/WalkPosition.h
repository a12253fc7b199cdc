#pragma once

#include <QtGlobal>

/// A place in a walk: the start of chunk `chunk` of file number `file` (an index into the walk's files). The units of
/// a walk are the chunks of its files, in file order, then chunk order; an empty file has none. The command's record
/// keeps where its pass ends and how far it has got as these.
struct WalkPosition
{
    qint64 file = 0;
    qint64 chunk = 0;

    friend bool operator==(const WalkPosition& a, const WalkPosition& b)
    {
        return a.file == b.file && a.chunk == b.chunk;
    }
    friend bool operator!=(const WalkPosition& a, const WalkPosition& b) { return !(a == b); }
    friend bool operator<(const WalkPosition& a, const WalkPosition& b)
    {
        return a.file != b.file ? a.file < b.file : a.chunk < b.chunk;
    }
};
