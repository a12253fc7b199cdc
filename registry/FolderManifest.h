#pragma once

#include <QList>
#include <QString>

#include <optional>

/// Which files an encryption transformed, kept beside the folder's row of `optpath` (whose schema stays as it is), on
/// Qt's default connection: so that a decryption transforms exactly those files, and only while each is still as
/// the encryption left it. Tables `folder_manifest` (one row per folder: the folder's identity and its number of
/// files) and `folder_manifest_file` (the files in rows of up to rowSize). Rows of `optpath` written before there
/// were manifests have none.
class FolderManifest
{
public:
    /// Which file or folder on disk it is (device and inode; volume serial and file index). Zero: not known.
    struct Identity
    {
        quint64 volume = 0;
        quint64 index = 0;

        bool known() const { return volume != 0 || index != 0; }
        friend bool operator==(const Identity& a, const Identity& b)
        {
            return a.volume == b.volume && a.index == b.index;
        }
        friend bool operator!=(const Identity& a, const Identity& b) { return !(a == b); }
    };

    /// Checksums of a file's first and last page (see FileFingerprint in the cipher).
    struct Fingerprint
    {
        quint64 head = 0;
        quint64 tail = 0;

        friend bool operator==(const Fingerprint& a, const Fingerprint& b)
        {
            return a.head == b.head && a.tail == b.tail;
        }
        friend bool operator!=(const Fingerprint& a, const Fingerprint& b) { return !(a == b); }
    };

    struct File
    {
        QString relativePath; ///< below the folder, '/' between names
        qint64 size = 0;
        Identity identity;
        Fingerprint encrypted; ///< as the encryption left it
    };

    struct Manifest
    {
        Identity folder;
        QList<File> files;
    };

    /// Files per row of folder_manifest_file.
    static constexpr qsizetype rowSize = 2048;

    /// Creates the tables unless they exist. False when that failed.
    static bool createTables();

    /// The manifest of the registered folder at exactly this path; nothing when it has none (a row of an older
    /// version). `ok` is false when it could not be read or is damaged.
    [[nodiscard]] static std::optional<Manifest> of(const QString& folder, bool* ok);

    /// The identity recorded for each folder that has a manifest, by path. `ok` as above.
    [[nodiscard]] static QList<std::pair<QString, Identity>> folderIdentities(bool* ok);

    /// Stores the folder's manifest, replacing any left over; inside the caller's transaction. False on failure.
    [[nodiscard]] static bool store(const QString& folder, const Manifest& manifest);

    /// Removes the folder's manifest, if any; inside the caller's transaction. False when the statement failed.
    [[nodiscard]] static bool remove(const QString& folder);
};
