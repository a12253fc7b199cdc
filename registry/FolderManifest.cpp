#include "registry/FolderManifest.h"

#include "registry/RowBytes.h"
#include "registry/Store.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QtEndian>

namespace {

// SQLite's integers are signed; identities are kept bit for bit.
qint64 stored(quint64 value)
{
    return static_cast<qint64>(value);
}

quint64 loaded(const QVariant& value)
{
    return static_cast<quint64>(value.toLongLong());
}

// A row of folder_manifest_file: per file its size, identity (volume, index) and fingerprint as encrypted (head,
// tail), 8 bytes each, then the length of its UTF-8 path below the folder (4 bytes), all little-endian, then the path.
QByteArray encodeFiles(const FolderManifest::Manifest& manifest, qsizetype from, qsizetype count)
{
    constexpr qsizetype fixed = 5 * 8 + 4;
    qsizetype size = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        size += fixed + manifest.files[i].path.size();
    }
    QByteArray row;
    row.reserve(size);
    char fields[fixed];
    for (qsizetype i = from; i < from + count; ++i) {
        const WalkFile& file = manifest.files[i];
        char* at = RowBytes::put64(fields, static_cast<quint64>(file.size));
        for (const quint64 value : {file.identity.volume, file.identity.index, file.after.head, file.after.tail}) {
            at = RowBytes::put64(at, value);
        }
        RowBytes::appendWithPath(row, fields, fixed, file.path);
    }
    return row;
}

// Checks a row whole, counts its files into `count` and hands each to `take` with its path still as stored (UTF-8),
// the file's own path left empty: a caller that looks for few files builds no path for the others.
bool decodeRow(const QByteArray& row, const std::function<void(WalkFile&&, QByteArrayView)>& take, qsizetype* count)
{
    constexpr qsizetype fixed = 5 * 8 + 4;
    qsizetype at = 0;
    while (at < row.size()) {
        if (row.size() - at < fixed) {
            return false;
        }
        const char* bytes = row.constData() + at;
        WalkFile file;
        file.size = qFromLittleEndian<qint64>(bytes);
        file.identity = {qFromLittleEndian<quint64>(bytes + 8), qFromLittleEndian<quint64>(bytes + 16)};
        file.after = {qFromLittleEndian<quint64>(bytes + 24), qFromLittleEndian<quint64>(bytes + 32)};
        file.fingerprinted = true;
        const quint32 length = qFromLittleEndian<quint32>(bytes + 40);
        at += fixed;
        if (file.size < 0 || row.size() - at < static_cast<qsizetype>(length)) {
            return false;
        }
        take(std::move(file), QByteArrayView(row.constData() + at, static_cast<qsizetype>(length)));
        ++*count;
        at += static_cast<qsizetype>(length);
    }
    return true;
}

bool decodeFiles(const QByteArray& row, QList<WalkFile>* files)
{
    qsizetype count = 0;
    return decodeRow(
        row,
        [files](WalkFile&& file, QByteArrayView path) {
            file.path = QString::fromUtf8(path);
            files->append(std::move(file));
        },
        &count);
}

std::optional<FolderManifest::Summary> summaryRow(const QString& folder, bool* ok)
{
    *ok = false;
    QSqlQuery head(Store::connection());
    head.prepare(QStringLiteral("SELECT volume,inode,file_count,partial FROM folder_manifest WHERE name=:name"));
    head.bindValue(QStringLiteral(":name"), folder);
    if (!head.exec()) {
        return std::nullopt;
    }
    if (!head.next()) {
        *ok = !head.lastError().isValid();
        return std::nullopt;
    }
    *ok = true;
    return FolderManifest::Summary{{loaded(head.value(0)), loaded(head.value(1))},
                                   static_cast<qsizetype>(head.value(2).toLongLong()),
                                   head.value(3).toInt() != 0};
}

// The folder's rows of folder_manifest_file, in order, each checked and its files handed to `take` with their paths
// as stored. False when they could not be read, are damaged, or do not add up to `expected` files.
bool readRows(const QString& folder, qsizetype expected, const std::function<void(WalkFile&&, QByteArrayView)>& take)
{
    QSqlQuery rows(Store::connection());
    // Read once, in order: Qt then keeps no copy of the rows already read (a file list of tens of megabytes).
    rows.setForwardOnly(true);
    rows.prepare(QStringLiteral("SELECT seq,files FROM folder_manifest_file WHERE name=:name ORDER BY seq"));
    rows.bindValue(QStringLiteral(":name"), folder);
    if (!rows.exec()) {
        return false;
    }
    qsizetype read = 0;
    while (rows.next()) {
        if (rows.value(0).toLongLong() != read || !decodeRow(rows.value(1).toByteArray(), take, &read)) {
            return false;
        }
    }
    return !rows.lastError().isValid() && read == expected;
}

} // namespace

bool FolderManifest::createTables()
{
    QSqlQuery query(Store::connection());
    const bool folders =
        query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS folder_manifest (name TEXT PRIMARY KEY,volume INTEGER "
                                  "NOT NULL,inode INTEGER NOT NULL,file_count INTEGER NOT NULL,partial INTEGER NOT "
                                  "NULL DEFAULT 0)"));
    // Manifests of older versions are whole.
    const bool partial =
        Store::hasColumn(QStringLiteral("folder_manifest"), QStringLiteral("partial")) ||
        query.exec(QStringLiteral("ALTER TABLE folder_manifest ADD COLUMN partial INTEGER NOT NULL DEFAULT 0"));
    const bool files = query.exec(
        QStringLiteral("CREATE TABLE IF NOT EXISTS folder_manifest_file (name TEXT NOT NULL,seq INTEGER NOT NULL,files "
                       "BLOB NOT NULL,PRIMARY KEY (name,seq))"));
    // Every row repeats the folder's identity and the number of files, so that a row alone tells what it is part of.
    const bool remainders = query.exec(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS folder_manifest_remainder (command_id INTEGER NOT NULL,seq INTEGER NOT NULL,"
        "volume INTEGER NOT NULL,inode INTEGER NOT NULL,file_count INTEGER NOT NULL,files BLOB NOT NULL,PRIMARY KEY "
        "(command_id,seq))"));
    return folders && partial && files && remainders;
}

std::optional<FolderManifest::Manifest> FolderManifest::of(const QString& folder, bool* ok)
{
    const std::optional<Summary> summary = summaryRow(folder, ok);
    if (!summary) {
        return std::nullopt;
    }
    Manifest manifest;
    manifest.folder = summary->folder;
    manifest.partial = summary->partial;
    *ok = readFiles(folder, *summary, [&manifest](WalkFile&& file, QByteArrayView path) {
        file.path = QString::fromUtf8(path);
        manifest.files.append(std::move(file));
    });
    return *ok ? std::optional<Manifest>(std::move(manifest)) : std::nullopt;
}

std::optional<FolderManifest::Summary> FolderManifest::summaryOf(const QString& folder, bool* ok)
{
    std::optional<Summary> summary = summaryRow(folder, ok);
    // Checked whole, no path built.
    if (summary && !readRows(folder, summary->fileCount, [](WalkFile&&, QByteArrayView) {})) {
        *ok = false;
        return std::nullopt;
    }
    return summary;
}

bool FolderManifest::readFiles(const QString& folder,
                               const Summary& summary,
                               const std::function<void(WalkFile&&, QByteArrayView)>& take)
{
    Q_ASSERT(take);
    return readRows(folder, summary.fileCount, take);
}

QList<std::pair<QString, FileIdentity>> FolderManifest::folderIdentities(bool* ok)
{
    QList<std::pair<QString, FileIdentity>> folders;
    QSqlQuery query(Store::connection());
    bool ran = query.exec(QStringLiteral("SELECT name,volume,inode FROM folder_manifest"));
    while (ran && query.next()) {
        folders.append({query.value(0).toString(), {loaded(query.value(1)), loaded(query.value(2))}});
    }
    *ok = ran && !query.lastError().isValid();
    return *ok ? folders : QList<std::pair<QString, FileIdentity>>();
}

bool FolderManifest::store(const QString& folder,
                           const Manifest& manifest,
                           const std::function<bool(qsizetype from)>& beforeRow)
{
    if (!remove(folder)) {
        return false;
    }
    QSqlQuery head(Store::connection());
    head.prepare(QStringLiteral("INSERT INTO folder_manifest (name,volume,inode,file_count,partial) VALUES "
                                "(:name,:volume,:inode,:count,:partial)"));
    head.bindValue(QStringLiteral(":name"), folder);
    head.bindValue(QStringLiteral(":volume"), stored(manifest.folder.volume));
    head.bindValue(QStringLiteral(":inode"), stored(manifest.folder.index));
    head.bindValue(QStringLiteral(":count"), static_cast<qint64>(manifest.files.size()));
    head.bindValue(QStringLiteral(":partial"), manifest.partial ? 1 : 0);
    if (!head.exec()) {
        return false;
    }
    QSqlQuery row(Store::connection());
    row.prepare(QStringLiteral("INSERT INTO folder_manifest_file (name,seq,files) VALUES (:name,:seq,:files)"));
    for (qsizetype from = 0; from < manifest.files.size(); from += rowSize) {
        if (beforeRow && !beforeRow(from)) {
            return false;
        }
        row.bindValue(QStringLiteral(":name"), folder);
        row.bindValue(QStringLiteral(":seq"), static_cast<qint64>(from));
        row.bindValue(QStringLiteral(":files"),
                      encodeFiles(manifest, from, qMin(rowSize, manifest.files.size() - from)));
        if (!row.exec()) {
            return false;
        }
    }
    return true;
}

bool FolderManifest::remove(const QString& folder)
{
    for (const char* statement :
         {"DELETE FROM folder_manifest_file WHERE name=:name", "DELETE FROM folder_manifest WHERE name=:name"}) {
        QSqlQuery query(Store::connection());
        query.prepare(QString::fromLatin1(statement));
        query.bindValue(QStringLiteral(":name"), folder);
        if (!query.exec()) {
            return false;
        }
    }
    return true;
}

std::optional<FolderManifest::Listed>
FolderManifest::findFile(const std::function<bool(const FileIdentity&)>& matches, const QString& except, bool* ok)
{
    *ok = false;
    QSqlQuery rows(Store::connection());
    // Read once, in order: Qt then keeps no copy of the rows already read (a file list of tens of megabytes).
    rows.setForwardOnly(true);
    // The rows of `except` (a decryption's own folder, the largest manifest it meets) are not read at all.
    rows.prepare(QStringLiteral("SELECT name,files FROM folder_manifest_file WHERE name<>:except"));
    rows.bindValue(QStringLiteral(":except"), except.isNull() ? QStringLiteral("") : except);
    if (!rows.exec()) {
        return std::nullopt;
    }
    while (rows.next()) {
        const QString folder = rows.value(0).toString();
        if (folder == except) {
            continue;
        }
        // The row is checked whole before its first match counts, as when its files were decoded first; only the
        // path of that match is built.
        std::optional<QString> found;
        qsizetype count = 0;
        const bool intact = decodeRow(
            rows.value(1).toByteArray(),
            [&](WalkFile&& file, QByteArrayView path) {
                if (!found && file.identity.known() && matches(file.identity)) {
                    found = QString::fromUtf8(path);
                }
            },
            &count);
        if (!intact) {
            return std::nullopt;
        }
        if (found) {
            *ok = true;
            return Listed{folder, *found};
        }
    }
    *ok = !rows.lastError().isValid();
    return std::nullopt;
}

bool FolderManifest::storeRemainder(qint64 command, const Manifest& remainder)
{
    if (!removeRemainder(command)) {
        return false;
    }
    QSqlQuery row(Store::connection());
    row.prepare(QStringLiteral("INSERT INTO folder_manifest_remainder (command_id,seq,volume,inode,file_count,files) "
                               "VALUES (:id,:seq,:volume,:inode,:count,:files)"));
    for (qsizetype from = 0; from < remainder.files.size(); from += rowSize) {
        row.bindValue(QStringLiteral(":id"), command);
        row.bindValue(QStringLiteral(":seq"), static_cast<qint64>(from));
        row.bindValue(QStringLiteral(":volume"), stored(remainder.folder.volume));
        row.bindValue(QStringLiteral(":inode"), stored(remainder.folder.index));
        row.bindValue(QStringLiteral(":count"), static_cast<qint64>(remainder.files.size()));
        row.bindValue(QStringLiteral(":files"),
                      encodeFiles(remainder, from, qMin(rowSize, remainder.files.size() - from)));
        if (!row.exec()) {
            return false;
        }
    }
    return true;
}

std::optional<FolderManifest::Manifest> FolderManifest::remainderOf(qint64 command, bool* ok)
{
    *ok = false;
    QSqlQuery rows(Store::connection());
    // Read once, in order: Qt then keeps no copy of the rows already read (a file list of tens of megabytes).
    rows.setForwardOnly(true);
    rows.prepare(QStringLiteral("SELECT seq,volume,inode,file_count,files FROM folder_manifest_remainder WHERE "
                                "command_id=:id ORDER BY seq"));
    rows.bindValue(QStringLiteral(":id"), command);
    if (!rows.exec()) {
        return std::nullopt;
    }
    std::optional<Manifest> remainder;
    qint64 expected = 0;
    while (rows.next()) {
        if (!remainder) {
            remainder.emplace();
            remainder->folder = {loaded(rows.value(1)), loaded(rows.value(2))};
            remainder->partial = true;
            expected = rows.value(3).toLongLong();
        }
        if (rows.value(0).toLongLong() != remainder->files.size() ||
            !decodeFiles(rows.value(4).toByteArray(), &remainder->files)) {
            return std::nullopt;
        }
    }
    if (rows.lastError().isValid() || (remainder && remainder->files.size() != expected)) {
        return std::nullopt;
    }
    *ok = true;
    return remainder;
}

bool FolderManifest::removeRemainder(qint64 command)
{
    QSqlQuery query(Store::connection());
    query.prepare(QStringLiteral("DELETE FROM folder_manifest_remainder WHERE command_id=:id"));
    query.bindValue(QStringLiteral(":id"), command);
    return query.exec();
}
