#pragma once

#include <QByteArray>

#include <array>
#include <cstdint>
#include <memory>

/// SHA-256 (FIPS 180-4) of data fed in pieces, for the record's digest of its file list: the same bytes as
/// QCryptographicHash's, at the processor's speed. The file list of a large command is tens of megabytes, which
/// QCryptographicHash (and libsodium's portable code) hash at about 150 MB/s; with the processor's SHA instructions
/// (x86-64 SHA extensions) it takes a tenth of that. Without them, libsodium's implementation does the work.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(const char* data, qsizetype size);
    void addData(const QByteArray& data) { addData(data.constData(), data.size()); }

    /// The digest of everything added (32 bytes). Ends the hash: add nothing after it.
    [[nodiscard]] QByteArray result();

private:
    struct Portable;

    std::array<std::uint32_t, 8> state{};
    std::array<unsigned char, 64> pending{}; // the start of a block not yet complete
    std::size_t pendingSize = 0;
    std::uint64_t length = 0;           // bytes added
    std::unique_ptr<Portable> portable; // set where the processor has no SHA instructions
};
