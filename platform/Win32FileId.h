#pragma once

// How Windows' file identifiers become a FileIdentity (two 64-bit words, as the record and the manifests store them).
// Plain arithmetic, no system call, so that the rule is tested on every platform.
//
// Windows names a file by its volume's serial number and a file identifier: GetFileInformationByHandleEx(FileIdInfo)
// gives a 64-bit serial and a 128-bit identifier (ReFS uses all 128 bits), the older GetFileInformationByHandle a
// 32-bit serial and a 64-bit index. On NTFS the 128-bit identifier is the 64-bit index with its upper half 0, and the
// 32-bit serial is the lower half of the 64-bit one.
//
// volume: the lower 32 bits of the serial, from either call. Identities are compared for equality with those the
// record and the manifests hold, and the versions before this one stored the 32-bit serial: with the full 64 bits an
// NTFS volume (whose upper half is rarely 0) would no longer match its own records. Two volumes of one machine whose
// serials differ only in the upper half are not told apart; the index still has to match as well.
//
// index: the identifier itself when its upper half is 0 (NTFS, FAT: the same value as the older call, so existing
// records match); otherwise a 64-bit mix of both halves, never 0. Such a volume's records from before (which held
// the older call's index) no longer match by identity; files are still found by their path, size and fingerprint.
//
// An identifier of 0 (some redirectors, network shares and folders shared with a virtual machine report no index)
// gives the unknown identity, all zero, which matches nothing.

#include "records/FileIdentity.h"

namespace Win32FileId {

/// The 64-bit index for a 128-bit identifier given as its lower and upper half; 0 only for an identifier of 0.
inline unsigned long long index128(unsigned long long lower, unsigned long long upper)
{
    if (upper == 0) {
        return lower;
    }
    // splitmix64's finaliser over the upper half, folded into the lower one and mixed again: every bit of both halves
    // reaches every bit of the result.
    const auto mix = [](unsigned long long z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    const unsigned long long mixed = mix(lower ^ mix(upper + 0x9E3779B97F4A7C15ull));
    return mixed != 0 ? mixed : 1;
}

/// From FILE_ID_INFO: the 64-bit serial and the identifier's 16 bytes as two halves (lower = bytes 0-7 read as a
/// little-endian number).
inline FileIdentity fromFileIdInfo(unsigned long long volumeSerial, unsigned long long lower, unsigned long long upper)
{
    const unsigned long long index = index128(lower, upper);
    if (index == 0) {
        return {};
    }
    return {volumeSerial & 0xFFFFFFFFull, index};
}

/// From BY_HANDLE_FILE_INFORMATION: dwVolumeSerialNumber, nFileIndexHigh, nFileIndexLow.
inline FileIdentity fromFileIndex(unsigned long volumeSerial, unsigned long indexHigh, unsigned long indexLow)
{
    const unsigned long long index = (static_cast<unsigned long long>(indexHigh) << 32) | indexLow;
    if (index == 0) {
        return {};
    }
    return {volumeSerial & 0xFFFFFFFFull, index};
}

} // namespace Win32FileId
