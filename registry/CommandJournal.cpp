#include "registry/CommandJournal.h"

#include "registry/FolderRegistry.h"
#include "registry/RowBytes.h"
#include "registry/Sha256.h"
#include "registry/Store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>
#include <QtEndian>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

// Rolls back unless committed.
class CommandJournal::Transaction
{
public:
    Transaction() : db(Store::connection()), open(db.isOpen() && db.transaction()) {}
    ~Transaction()
    {
        if (open) {
            db.rollback();
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool isOpen() const { return open; }
    bool commit()
    {
        if (!open) {
            return false;
        }
        open = false;
        if (db.commit()) {
            return true;
        }
        db.rollback();
        return false;
    }
    QString error() const { return db.lastError().text(); }

private:
    QSqlDatabase db;
    bool open;
};

namespace {

bool run(QSqlQuery& query, QString* error)
{
    if (query.exec()) {
        return true;
    }
    if (error) {
        *error = query.lastError().text();
    }
    return false;
}

bool runText(const QString& statement, QString* error = nullptr)
{
    QSqlQuery query(Store::connection());
    if (query.exec(statement)) {
        return true;
    }
    if (error) {
        *error = query.lastError().text();
    }
    return false;
}

// SQLITE_FULL, with or without an extended code.
bool isDiskFull(const QSqlError& error)
{
    bool numeric = false;
    const int code = error.nativeErrorCode().toInt(&numeric);
    return numeric && (code & 0xff) == 13;
}

bool tableExists(const QString& name, bool* ok)
{
    QSqlQuery query(Store::connection());
    query.prepare(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=:name"));
    query.bindValue(QStringLiteral(":name"), name);
    *ok = query.exec() && query.next();
    return *ok && query.value(0).toInt() > 0;
}

// SQLite's page cache of the connection raised to `kib` for as long as this lives (a setting of the connection,
// nothing stored), then put back; never lowered.
class LargerPageCache
{
public:
    explicit LargerPageCache(qint64 kib)
    {
        QSqlQuery current(Store::connection());
        if (current.exec(QStringLiteral("PRAGMA cache_size")) && current.next()) {
            before = current.value(0).toLongLong();
            // Negative: KiB; positive: pages (Mdata's are 4 KiB).
            const qint64 beforeKib = before < 0 ? -before : before * 4;
            raised = kib > beforeKib && runText(QStringLiteral("PRAGMA cache_size=%1").arg(-kib));
        }
    }
    ~LargerPageCache()
    {
        if (raised) {
            runText(QStringLiteral("PRAGMA cache_size=%1").arg(before));
        }
    }
    LargerPageCache(const LargerPageCache&) = delete;
    LargerPageCache& operator=(const LargerPageCache&) = delete;

private:
    qint64 before = 0;
    bool raised = false;
};

// A row of pending_file: a marker (8 bytes, -2, which no size can be), then per file its size, identity (volume,
// index), fingerprints as planned and once transformed (head, tail each), 8 bytes each, whether the fingerprints are
// known (4 bytes, 1 or 0) and the length of its UTF-8 path (4 bytes), all little-endian, then the path. Rows of older
// versions have no marker, and per file only the size, the length and the path. The path is absolute (the folder's
// walkRootOf() and the file's path below it), as records have always kept it; in memory it is below the folder
// (WalkFile::path), and converted here, on the way in and out.
constexpr qint64 fileRowMarker = -2;

using RowBytes::append64;

// The start every stored path of the folder `root` shares: pathBelow()'s, as UTF-8, once for all the files.
QByteArray storedPrefix(const QString& root)
{
    return pathBelow(root, QString()).toUtf8();
}

QByteArray encodeFiles(const QByteArray& prefix, const QList<WalkFile>& files, qsizetype from, qsizetype count)
{
    constexpr qsizetype fixed = 7 * 8 + 4 + 4;
    qsizetype size = 8;
    for (qsizetype i = from; i < from + count; ++i) {
        size += fixed + prefix.size() + files[i].path.size();
    }
    QByteArray row;
    row.reserve(size);
    append64(row, static_cast<quint64>(fileRowMarker));
    char fields[fixed];
    for (qsizetype i = from; i < from + count; ++i) {
        const WalkFile& file = files[i];
        char* at = RowBytes::put64(fields, static_cast<quint64>(file.size));
        for (const quint64 value : {file.identity.volume,
                                    file.identity.index,
                                    file.before.head,
                                    file.before.tail,
                                    file.after.head,
                                    file.after.tail}) {
            at = RowBytes::put64(at, value);
        }
        RowBytes::put32(at, file.fingerprinted ? 1 : 0);
        RowBytes::appendWithPrefixedPath(row, fields, fixed, prefix, file.path);
    }
    return row;
}

// False also for a path outside `root`: no walk over the folder could reach that file.
bool decodeFiles(const QString& root, const QByteArray& row, QList<WalkFile>* files)
{
    const bool current = row.size() >= 8 && qFromLittleEndian<qint64>(row.constData()) == fileRowMarker;
    const qsizetype fixed = current ? 7 * 8 + 4 + 4 : 8 + 4;
    qsizetype at = current ? 8 : 0;
    while (at < row.size()) {
        if (row.size() - at < fixed) {
            return false;
        }
        const char* bytes = row.constData() + at;
        WalkFile file;
        file.size = qFromLittleEndian<qint64>(bytes);
        if (current) {
            file.identity = {qFromLittleEndian<quint64>(bytes + 8), qFromLittleEndian<quint64>(bytes + 16)};
            file.before = {qFromLittleEndian<quint64>(bytes + 24), qFromLittleEndian<quint64>(bytes + 32)};
            file.after = {qFromLittleEndian<quint64>(bytes + 40), qFromLittleEndian<quint64>(bytes + 48)};
            file.fingerprinted = qFromLittleEndian<quint32>(bytes + 56) == 1;
        }
        const quint32 length = qFromLittleEndian<quint32>(bytes + fixed - 4);
        at += fixed;
        if (file.size < 0 || row.size() - at < static_cast<qsizetype>(length)) {
            return false;
        }
        std::optional<QString> below =
            pathInside(root, QString::fromUtf8(row.constData() + at, static_cast<qsizetype>(length)));
        if (!below) {
            return false;
        }
        file.path = std::move(*below);
        at += static_cast<qsizetype>(length);
        files->append(file);
    }
    return true;
}

QString encodeList(const QList<qint64>& values)
{
    // Never a null string: SQL would store NULL.
    QString text = QStringLiteral("");
    for (const qint64 value : values) {
        text += (text.isEmpty() ? QString() : QStringLiteral(",")) + QString::number(value);
    }
    return text;
}

bool decodeList(const QString& text, QList<qint64>* values)
{
    if (text.isEmpty()) {
        return true;
    }
    for (const QString& part : text.split(QLatin1Char(','))) {
        bool ok = false;
        values->append(part.toLongLong(&ok));
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The rows a window's later batches added; none in a database of an older version, which has no such table.
bool deleteWindowRows(qint64 id)
{
    bool ok = false;
    if (!tableExists(QStringLiteral("pending_window"), &ok)) {
        return ok;
    }
    QSqlQuery query(Store::connection());
    query.prepare(QStringLiteral("DELETE FROM pending_window WHERE command_id=:id"));
    query.bindValue(QStringLiteral(":id"), id);
    return query.exec();
}

bool deleteRecord(qint64 id)
{
    if (!deleteWindowRows(id) || !FolderManifest::removeRemainder(id)) {
        return false;
    }
    for (const char* statement : {"DELETE FROM pending_chunk WHERE command_id=:id",
                                  "DELETE FROM pending_file WHERE command_id=:id",
                                  "DELETE FROM pending_command WHERE id=:id"}) {
        QSqlQuery query(Store::connection());
        query.prepare(QString::fromLatin1(statement));
        query.bindValue(QStringLiteral(":id"), id);
        if (!query.exec()) {
            return false;
        }
    }
    return true;
}

// The registry change that ends the command `id`, on the Store's connection (inside the caller's transaction).
// `beforeRow` as FolderManifest::store() takes it, for the manifest stored.
bool changeRegistry(qint64 id,
                    CommandKind kind,
                    const QString& folder,
                    const QString& verifier,
                    const FolderManifest::Manifest* manifest,
                    const std::function<bool(qsizetype)>& beforeRow = {})
{
    FolderRegistry registry;
    if (kind == CommandKind::Encrypt) {
        // Without a manifest any left over from an earlier row must go too: it would speak of other files.
        return registry.addFolderRecord(folder, verifier) &&
               (manifest ? FolderManifest::store(folder, *manifest, beforeRow) : FolderManifest::remove(folder));
    }
    // A decryption that could not take every file of the manifest leaves the rest recorded, and the row with them:
    // a file still encrypted is never without a record.
    bool read = false;
    const std::optional<FolderManifest::Manifest> remainder = FolderManifest::remainderOf(id, &read);
    if (!read) {
        return false;
    }
    if (remainder && !remainder->files.isEmpty()) {
        return FolderManifest::store(folder, *remainder, beforeRow);
    }
    return registry.removeFolder(folder) && FolderManifest::remove(folder);
}

// The fields of a pending_command row that steer its completion, as stored, and none that changes every batch.
// The record's checksum (SHA-256 over their canonical encoding below) covers them, so that a bit flipped in any of
// them (encrypt read as decrypt, a pass back read as going forward) makes the record refused rather than followed.
// `filesDigest` stands for the pending_file rows, written once at begin(): SHA-256 over each row's seq, length and
// bytes, in seq order.
struct Steering
{
    QString name;
    qint64 kind = 0;
    QString pwd;
    qint64 undoing = 0;
    qint64 endFile = 0;
    qint64 endChunk = 0;
    qint64 chunkSize = 0;
    qint64 pageSize = 0;
    qint64 fileCount = 0;
    QString givenUp;
    qint64 folderVolume = 0;
    qint64 folderInode = 0;
    qint64 cancelRequested = 0;
    QByteArray filesDigest;
};

void appendText(QByteArray& bytes, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    append64(bytes, static_cast<quint64>(utf8.size()));
    bytes.append(utf8);
}

QByteArray checksumOf(const Steering& record)
{
    QByteArray bytes("quillbox pending_command 1");
    appendText(bytes, record.name);
    appendText(bytes, record.pwd);
    appendText(bytes, record.givenUp);
    for (const qint64 value : {record.kind,
                               record.undoing,
                               record.endFile,
                               record.endChunk,
                               record.chunkSize,
                               record.pageSize,
                               record.fileCount,
                               record.folderVolume,
                               record.folderInode,
                               record.cancelRequested}) {
        append64(bytes, static_cast<quint64>(value));
    }
    append64(bytes, static_cast<quint64>(record.filesDigest.size()));
    bytes.append(record.filesDigest);
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Feeds one pending_file row to the digest of the file list.
void addFileRow(Sha256& digest, qint64 seq, const QByteArray& row)
{
    QByteArray head;
    append64(head, static_cast<quint64>(seq));
    append64(head, static_cast<quint64>(row.size()));
    digest.addData(head);
    digest.addData(row);
}

// The digest of the command's pending_file rows as they are now; nothing when they cannot be read.
std::optional<QByteArray> filesDigestOf(qint64 id)
{
    QSqlQuery rows(Store::connection());
    // Read once, in order: Qt then keeps no copy of the rows already read (a file list of tens of megabytes).
    rows.setForwardOnly(true);
    rows.prepare(QStringLiteral("SELECT seq,files FROM pending_file WHERE command_id=:id ORDER BY seq"));
    rows.bindValue(QStringLiteral(":id"), id);
    if (!rows.exec()) {
        return std::nullopt;
    }
    Sha256 digest;
    while (rows.next()) {
        addFileRow(digest, rows.value(0).toLongLong(), rows.value(1).toByteArray());
    }
    return digest.result();
}

constexpr const char* steeringColumns = "name,kind,pwd,undoing,end_file,end_chunk,chunk_size,page_size,file_count,"
                                        "given_up,folder_volume,folder_inode,cancel_requested,files_digest";

// Reads steeringColumns from `query`, starting at column `at`.
Steering steeringAt(const QSqlQuery& query, int at)
{
    Steering record;
    record.name = query.value(at).toString();
    record.kind = query.value(at + 1).toLongLong();
    record.pwd = query.value(at + 2).toString();
    record.undoing = query.value(at + 3).toLongLong();
    record.endFile = query.value(at + 4).toLongLong();
    record.endChunk = query.value(at + 5).toLongLong();
    record.chunkSize = query.value(at + 6).toLongLong();
    record.pageSize = query.value(at + 7).toLongLong();
    record.fileCount = query.value(at + 8).toLongLong();
    record.givenUp = query.value(at + 9).toString();
    record.folderVolume = query.value(at + 10).toLongLong();
    record.folderInode = query.value(at + 11).toLongLong();
    record.cancelRequested = query.value(at + 12).toLongLong();
    record.filesDigest = query.value(at + 13).toByteArray();
    return record;
}

// Changes the steering fields that move (undoing, end, given_up, cancel_requested) inside the caller's transaction
// and stamps the record with its new checksum. Refuses a record whose stored checksum does not match: a damaged
// record must not be stamped as sound. A record of an older version (no checksum) stays without one, unless `stamp`
// (the record being made).
bool rewriteRecord(qint64 id, bool stamp, const std::function<void(Steering&)>& change, QSqlError* error)
{
    QSqlQuery read(Store::connection());
    read.prepare(
        QStringLiteral("SELECT %1,checksum FROM pending_command WHERE id=:id").arg(QLatin1String(steeringColumns)));
    read.bindValue(QStringLiteral(":id"), id);
    if (!read.exec() || !read.next()) {
        *error = read.lastError();
        return false;
    }
    Steering record = steeringAt(read, 0);
    const QVariant stored = read.value(14);
    read.finish();
    if (!stored.isNull() && stored.toByteArray() != checksumOf(record)) {
        return false;
    }
    change(record);
    QSqlQuery write(Store::connection());
    write.prepare(QStringLiteral("UPDATE pending_command SET undoing=:undoing,end_file=:file,end_chunk=:chunk,"
                                 "given_up=:given_up,cancel_requested=:cancel,checksum=:checksum WHERE id=:id"));
    write.bindValue(QStringLiteral(":undoing"), record.undoing);
    write.bindValue(QStringLiteral(":file"), record.endFile);
    write.bindValue(QStringLiteral(":chunk"), record.endChunk);
    // Never a null string: SQL would store NULL.
    write.bindValue(QStringLiteral(":given_up"), record.givenUp.isNull() ? QStringLiteral("") : record.givenUp);
    write.bindValue(QStringLiteral(":cancel"), record.cancelRequested);
    write.bindValue(QStringLiteral(":checksum"),
                    stored.isNull() && !stamp ? QVariant(QMetaType(QMetaType::QByteArray)) : checksumOf(record));
    write.bindValue(QStringLiteral(":id"), id);
    if (!write.exec() || write.numRowsAffected() != 1) {
        *error = write.lastError();
        return false;
    }
    return true;
}

QString cleaned(const QString& path)
{
    return QDir::cleanPath(QFileInfo(QDir::fromNativeSeparators(path)).absoluteFilePath());
}

constexpr Qt::CaseSensitivity pathCase = CommandJournal::pathCase;

bool strictlyWithin(const QString& inner, const QString& outer)
{
    const QString prefix = outer.endsWith(QLatin1Char('/')) ? outer : outer + QLatin1Char('/');
    return inner.compare(outer, pathCase) != 0 && inner.startsWith(prefix, pathCase);
}

bool within(const QString& inner, const QString& outer)
{
    return inner.compare(outer, pathCase) == 0 || strictlyWithin(inner, outer);
}

// The relation between the cleaned absolute paths, or else between the folders they lead to with links resolved.
template <typename Relation> bool asWrittenOrResolved(const QString& a, const QString& b, Relation relation)
{
    const QString cleanA = cleaned(a);
    const QString cleanB = cleaned(b);
    if (relation(cleanA, cleanB)) {
        return true;
    }
    const QString realA = QFileInfo(cleanA).canonicalFilePath();
    const QString realB = QFileInfo(cleanB).canonicalFilePath();
    return !realA.isEmpty() && !realB.isEmpty() && relation(realA, realB);
}

// `undoing` is 1 after a failure and 2 after a cancel; versions that knew only the first read both as undoing.
constexpr int undoingAfterFailure = 1;
constexpr int undoingAfterCancel = 2;

// The kind as pending_command.kind stores it (CommandKind's values); a record whose kind is neither fails its checks.
CommandKind kindStored(qint64 value)
{
    return value == static_cast<int>(CommandKind::Decrypt) ? CommandKind::Decrypt : CommandKind::Encrypt;
}

// The plain checks every record must pass, with or without a checksum: each field within its range, and the
// positions within the file list and in order.
bool fitsTogether(const Steering& record, const CommandJournal::Command& command)
{
    const bool fields = (record.kind == 0 || record.kind == 1) && record.undoing >= 0 &&
                        record.undoing <= undoingAfterCancel &&
                        (record.cancelRequested == 0 || record.cancelRequested == 1) && record.fileCount >= 0;
    // The walk's own limits for a page (see JournaledWalk::Options), without depending on it.
    const bool sizes = record.pageSize > 0 && record.pageSize % 64 == 0 && record.pageSize <= 4096 &&
                       record.chunkSize > 0 && record.chunkSize % record.pageSize == 0;
    const bool positions = command.end.file >= 0 && command.end.chunk >= 0 && command.end.file <= record.fileCount &&
                           (command.end.file < record.fileCount || command.end.chunk == 0) && command.done.file >= 0 &&
                           command.done.chunk >= 0 && !(command.end < command.done);
    // Only a pass back gives files up.
    const bool givenUp = (command.givenUp.isEmpty() || record.undoing != 0) &&
                         std::all_of(command.givenUp.begin(), command.givenUp.end(), [&record](qint64 file) {
                             return file >= 0 && file < record.fileCount;
                         });
    return fields && sizes && positions && givenUp && command.batchPages.size() % 8 == 0;
}

} // namespace

bool CommandJournal::createTables()
{
    const bool commands = runText(
        QStringLiteral("CREATE TABLE IF NOT EXISTS pending_command (id INTEGER PRIMARY KEY AUTOINCREMENT,name TEXT NOT "
                       "NULL UNIQUE,kind INTEGER NOT NULL,pwd TEXT NOT NULL,undoing INTEGER NOT NULL,end_file INTEGER "
                       "NOT NULL,end_chunk INTEGER NOT NULL,chunk_size INTEGER NOT NULL,page_size INTEGER NOT "
                       "NULL,file_count INTEGER NOT NULL,given_up TEXT NOT NULL DEFAULT '',folder_volume INTEGER,"
                       "folder_inode INTEGER,cancel_requested INTEGER NOT NULL DEFAULT 0,files_digest BLOB,checksum "
                       "BLOB)"));
    // Records of older versions: the folder's identity is not known.
    const bool identity = Store::hasColumn(QStringLiteral("pending_command"), QStringLiteral("folder_volume")) ||
                          (runText(QStringLiteral("ALTER TABLE pending_command ADD COLUMN folder_volume INTEGER")) &&
                           runText(QStringLiteral("ALTER TABLE pending_command ADD COLUMN folder_inode INTEGER")));
    // Records of older versions: no cancel on record, and no checksum (read with the plain consistency checks).
    const bool checksum = Store::hasColumn(QStringLiteral("pending_command"), QStringLiteral("checksum")) ||
                          (runText(QStringLiteral(
                               "ALTER TABLE pending_command ADD COLUMN cancel_requested INTEGER NOT NULL DEFAULT 0")) &&
                           runText(QStringLiteral("ALTER TABLE pending_command ADD COLUMN files_digest BLOB")) &&
                           runText(QStringLiteral("ALTER TABLE pending_command ADD COLUMN checksum BLOB")));
    const bool files =
        runText(QStringLiteral("CREATE TABLE IF NOT EXISTS pending_file (command_id INTEGER NOT NULL,seq "
                               "INTEGER NOT NULL,files BLOB NOT NULL,PRIMARY KEY (command_id,seq))"));
    // (seq, chunk): where the batch in flight starts; every unit before it is done.
    const bool chunks = runText(
        QStringLiteral("CREATE TABLE IF NOT EXISTS pending_chunk (command_id INTEGER PRIMARY KEY,seq INTEGER NOT "
                       "NULL,chunk INTEGER NOT NULL,pages BLOB NOT NULL)"));
    // The checksums a window's later batches add to those of pending_chunk.pages, in seq order.
    const bool window =
        runText(QStringLiteral("CREATE TABLE IF NOT EXISTS pending_window (command_id INTEGER NOT NULL,seq INTEGER "
                               "NOT NULL,pages BLOB NOT NULL,PRIMARY KEY (command_id,seq))"));
    return commands && identity && checksum && files && chunks && window && FolderManifest::createTables();
}

std::optional<qint64> CommandJournal::begin(const QString& folder,
                                            FileIdentity folderIdentity,
                                            CommandKind kind,
                                            const QString& verifier,
                                            const QList<WalkFile>& files,
                                            WalkPosition end,
                                            qint64 chunkSize,
                                            qint64 pageSize,
                                            QString* error)
{
    QString localError;
    QString& reason = error ? *error : localError;
    if (verifier.isEmpty()) {
        reason = QStringLiteral("no verifier");
        return std::nullopt;
    }
    if (!waitForDisk(flushToDisk)) {
        reason = QStringLiteral("SQLite does not take the setting that makes it wait for the disk");
        return std::nullopt;
    }
    const QByteArray prefix = storedPrefix(walkRootOf(folder));
    // Waiting for the disk, a transaction that outgrows SQLite's page cache (2 MiB; about 18,000 files' rows) spills
    // into Mdata before its commit, and each spill flushes the rollback journal first (two flushes more on 20,000
    // files). The cache holds the file list's rows instead, up to a bound: memory for a moment, not for every file.
    // Without waiting a spill costs no flush, and the cache stays as it is.
    qint64 rowBytes = 0;
    for (const WalkFile& file : files) {
        rowBytes += 64 + prefix.size() + file.path.size();
    }
    const std::optional<LargerPageCache> cache =
        flushToDisk ? std::optional<LargerPageCache>(std::in_place, qMin<qint64>(rowBytes / 1024 * 9 / 8 + 512, 16384))
                    : std::nullopt;
    Transaction transaction;
    if (!transaction.isOpen()) {
        reason = transaction.error();
        return std::nullopt;
    }
    QSqlQuery insert(Store::connection());
    insert.prepare(QStringLiteral(
        "INSERT INTO pending_command (name,kind,pwd,undoing,end_file,end_chunk,chunk_size,page_size,file_count,"
        "given_up,folder_volume,folder_inode) VALUES (:name,:kind,:pwd,0,:end_file,:end_chunk,:chunk_size,:page_size,"
        ":file_count,'',:volume,:inode)"));
    insert.bindValue(QStringLiteral(":name"), folder);
    insert.bindValue(QStringLiteral(":kind"), static_cast<int>(kind));
    insert.bindValue(QStringLiteral(":pwd"), verifier);
    insert.bindValue(QStringLiteral(":end_file"), end.file);
    insert.bindValue(QStringLiteral(":end_chunk"), end.chunk);
    insert.bindValue(QStringLiteral(":chunk_size"), chunkSize);
    insert.bindValue(QStringLiteral(":page_size"), pageSize);
    insert.bindValue(QStringLiteral(":file_count"), static_cast<qint64>(files.size()));
    insert.bindValue(QStringLiteral(":volume"), static_cast<qint64>(folderIdentity.volume));
    insert.bindValue(QStringLiteral(":inode"), static_cast<qint64>(folderIdentity.index));
    if (!run(insert, &reason)) {
        return std::nullopt;
    }
    const qint64 id = insert.lastInsertId().toLongLong();

    QSqlQuery fileRow(Store::connection());
    fileRow.prepare(QStringLiteral("INSERT INTO pending_file (command_id,seq,files) VALUES (:id,:seq,:files)"));
    Sha256 filesDigest;
    for (qsizetype from = 0; from < files.size(); from += fileRowSize) {
        const QByteArray row = encodeFiles(prefix, files, from, qMin(fileRowSize, files.size() - from));
        addFileRow(filesDigest, from, row);
        fileRow.bindValue(QStringLiteral(":id"), id);
        fileRow.bindValue(QStringLiteral(":seq"), static_cast<qint64>(from));
        fileRow.bindValue(QStringLiteral(":files"), row);
        if (!run(fileRow, &reason)) {
            return std::nullopt;
        }
    }
    QSqlQuery digest(Store::connection());
    digest.prepare(QStringLiteral("UPDATE pending_command SET files_digest=:digest WHERE id=:id"));
    digest.bindValue(QStringLiteral(":digest"), filesDigest.result());
    digest.bindValue(QStringLiteral(":id"), id);
    if (!run(digest, &reason)) {
        return std::nullopt;
    }
    // The checksum over the row as stored (read back, so that it matches whatever SQLite made of the text).
    const auto asStored = [](Steering&) {};
    QSqlError stampError;
    if (!rewriteRecord(id, true, asStored, &stampError)) {
        reason = stampError.text();
        return std::nullopt;
    }

    // The row of the batch in flight, rewritten by every recordBatch(); no pages: no batch yet.
    QSqlQuery batchRow(Store::connection());
    batchRow.prepare(QStringLiteral("INSERT INTO pending_chunk (command_id,seq,chunk,pages) VALUES (:id,0,0,:pages)"));
    batchRow.bindValue(QStringLiteral(":id"), id);
    batchRow.bindValue(QStringLiteral(":pages"), QByteArray(""));
    if (!run(batchRow, &reason)) {
        return std::nullopt;
    }

    // The change finish() will make, tried now and taken back: a registry that refuses it refuses before any file
    // is touched.
    if (!runText(QStringLiteral("SAVEPOINT registry_trial"), &reason)) {
        return std::nullopt;
    }
    // Tried without overwriting what it frees: all of it is taken back, so nothing is freed. (A decryption's trial
    // removes the folder's manifest; wiped, each of its pages was read, zeroed, copied to the rollback journal and
    // spilled from SQLite's cache, then put back.)
    freedPagesKept = runText(QStringLiteral("PRAGMA secure_delete=OFF")) || freedPagesKept;
    const bool changed = changeRegistry(id, kind, folder, verifier, nullptr);
    const bool wipingAgain = wipeFreedPages();
    if (!runText(QStringLiteral("ROLLBACK TO registry_trial"), &reason) ||
        !runText(QStringLiteral("RELEASE registry_trial"), &reason)) {
        return std::nullopt;
    }
    if (!wipingAgain) {
        // Not begun: freed content would no longer be overwritten (the next step of this object tries again).
        reason = QStringLiteral("SQLite does not take secure_delete again");
        return std::nullopt;
    }
    if (!changed) {
        reason = QStringLiteral("the registry refuses the change");
        return std::nullopt;
    }
    if (!transaction.commit()) {
        reason = Store::connection().lastError().text();
        return std::nullopt;
    }
    return id;
}

struct CommandJournal::Statements
{
    QSqlQuery batch{Store::connection()};
    QSqlQuery addToWindow{Store::connection()};
    QSqlQuery clearWindow{Store::connection()};
    QSqlQuery begin{Store::connection()};
    QSqlQuery commit{Store::connection()};
    QSqlQuery rollback{Store::connection()};
    std::optional<QList<qint64>> recordedGivenUp;
    // What the record holds of the window: its start, its checksums so far, the rows added to pending_window.
    std::optional<WalkPosition> windowStart;
    QByteArray windowPages;
    qint64 windowRows = 0;
    bool windowTable = false; // pending_window is there (a database that an older version made may lack it)
};

CommandJournal::CommandJournal() = default;

CommandJournal::~CommandJournal()
{
    statements.reset();
    // Nothing left to record here; a later step checks again.
    static_cast<void>(waitForDisk(true));
    leaveWriteAheadLog();
}

void CommandJournal::enterWriteAheadLog()
{
    if (logTried) {
        return;
    }
    logTried = true;
    // Exclusive before the log is entered: the log's index then lives in this process's memory, not in a mapped
    // -shm file that a full disk can leave without blocks. One copy of the program holds Mdata (Mdata.lock), so
    // nobody else is kept out. Where the log cannot be made, the answer is another mode, and the batches commit
    // with the rollback journal as before: slower, and as safe only at synchronous=EXTRA (waitForDisk).
    runText(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE"));
    QSqlQuery mode(Store::connection());
    inWriteAheadLog = mode.exec(QStringLiteral("PRAGMA journal_mode=WAL")) && mode.next() &&
                      mode.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
    // The batches only overwrite checksums, nothing worth wiping: freed pages need not be overwritten with zeros
    // meanwhile (RegistryDatabase turns it on for everything else).
    freedPagesKept = runText(QStringLiteral("PRAGMA secure_delete=OFF"));
    // Checkpoints only where recordBatch() asks for them, waiting for the disk: a commit made without waiting (the
    // caller flushes the log) must never copy pages into the file or start the log over unflushed.
    autoCheckpointOff = inWriteAheadLog && runText(QStringLiteral("PRAGMA wal_autocheckpoint=0"));
    logNameFlushed = false;
}

bool CommandJournal::wipeFreedPages()
{
    if (freedPagesKept) {
        freedPagesKept = !runText(QStringLiteral("PRAGMA secure_delete=ON"));
    }
    return !freedPagesKept;
}

void CommandJournal::leaveWriteAheadLog()
{
    wipeFreedPages();
    pendingLogFlush.clear();
    if (autoCheckpointOff) {
        runText(QStringLiteral("PRAGMA wal_autocheckpoint=1000"));
        autoCheckpointOff = false;
    }
    if (!logTried) {
        return;
    }
    statements.reset();
    if (inWriteAheadLog) {
        // Copies the log into the file and removes it; should that fail, RegistryDatabase::open does it at the next
        // start, and the connection stays exclusive until then (SQLite keeps it so while the log is in use).
        QSqlQuery mode(Store::connection());
        inWriteAheadLog = !(mode.exec(QStringLiteral("PRAGMA journal_mode=DELETE")) && mode.next() &&
                            mode.value(0).toString().compare(QLatin1String("delete"), Qt::CaseInsensitive) == 0);
    }
    if (!inWriteAheadLog) {
        // The lock goes only at the next access of the file.
        runText(QStringLiteral("PRAGMA locking_mode=NORMAL"));
        runText(QStringLiteral("SELECT COUNT(*) FROM sqlite_master"));
        logTried = false;
    }
}

bool CommandJournal::waitForDisk(bool wait)
{
    const int wanted = wait ? synchronousExtra : 0;
    if (synchronousSet == wanted) {
        return true;
    }
    // Set, never inherited: SQLite's default depends on how it was built (its write-ahead log may default to NORMAL,
    // which skips the flush of each commit that the record's order rests on). EXTRA rather than FULL: with the
    // rollback journal (where the log cannot be had) only EXTRA flushes the folder once a commit has deleted the
    // journal, without which a power cut can bring the journal back and roll the record back over files already
    // written. In exclusive locking the journal is kept and its header zeroed and flushed instead, but begin()
    // commits before that mode is entered. In the log EXTRA waits exactly as FULL does.
    runText(QStringLiteral("PRAGMA synchronous=%1").arg(wanted));
    QSqlQuery current(Store::connection());
    const bool took =
        current.exec(QStringLiteral("PRAGMA synchronous")) && current.next() && current.value(0).toInt() == wanted;
    synchronousSet = took ? wanted : -1;
    return took;
}

bool CommandJournal::recordBatch(qint64 id, WalkPosition start, const QByteArray& pages, const QList<qint64>& givenUp)
{
    // A commit in the write-ahead log costs a fraction of one with the rollback journal (no journal file made and
    // removed each time), and is as safe; the classic mode comes back when the command ends.
    enterWriteAheadLog();
    pendingLogFlush.clear();
    // In the log, with the caller flushing it: the commit is written without waiting, and is on the disk once the
    // caller's fdatasync of the log returns, exactly as SQLite's own at FULL would have it (a commit in the log
    // touches nothing but the log). The log is never started over or copied into the file at that level:
    // checkpoints are off, and made here at EXTRA (every earlier commit flushed by then), which flushes the log and
    // the file as SQLite orders it.
    // The first commit in a log the command made waits itself: SQLite also flushes the folder then, so that the new
    // log's name is on the disk.
    const bool byCaller = flushToDisk && logByCaller && inWriteAheadLog && autoCheckpointOff && logNameFlushed;
    if (byCaller && QFileInfo(logPath()).size() > checkpointLogBytes) {
        if (!waitForDisk(true)) {
            lastFailureFull = false;
            return false;
        }
        statements.reset();
        // Truncated to nothing, so that the log's size says again how much it holds: SQLite starts a log over in
        // place, and a file that kept its size would be checkpointed (the log and the file flushed) at every batch
        // once it had passed the mark. The batch's commit follows in the emptied log, and the caller's flush of the
        // log covers its new size too.
        runText(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    if (!waitForDisk(flushToDisk && !byCaller)) {
        lastFailureFull = false;
        return false;
    }
    // Prepared once per command. Normally one statement per batch, in a transaction of its own: within a window a
    // row with the checksums the batch adds, at a window's start the batch's row rewritten in place (and the rows of
    // the window before removed); the files given up change rarely.
    if (!statements) {
        statements = std::make_unique<Statements>();
        statements->batch.prepare(QStringLiteral("UPDATE pending_chunk SET seq=?,chunk=?,pages=? WHERE command_id=?"));
        statements->windowTable =
            statements->addToWindow.prepare(
                QStringLiteral("INSERT INTO pending_window (command_id,seq,pages) VALUES (?,?,?)")) &&
            statements->clearWindow.prepare(QStringLiteral("DELETE FROM pending_window WHERE command_id=?"));
        statements->begin.prepare(QStringLiteral("BEGIN"));
        statements->commit.prepare(QStringLiteral("COMMIT"));
        statements->rollback.prepare(QStringLiteral("ROLLBACK"));
    }
    Statements& s = *statements;
    const bool extends = s.windowTable && s.windowStart && *s.windowStart == start &&
                         pages.size() > s.windowPages.size() && pages.startsWith(s.windowPages);
    std::vector<QSqlQuery*> steps;
    if (extends) {
        s.addToWindow.bindValue(0, id);
        s.addToWindow.bindValue(1, s.windowRows);
        s.addToWindow.bindValue(2, pages.mid(s.windowPages.size()));
        steps.push_back(&s.addToWindow);
    } else {
        s.batch.bindValue(0, start.file);
        s.batch.bindValue(1, start.chunk);
        s.batch.bindValue(2, pages);
        s.batch.bindValue(3, id);
        steps.push_back(&s.batch);
        // Rows of a window before, this command's own or left by the run that was cut short.
        if (s.windowTable && (s.windowRows > 0 || !s.windowStart)) {
            s.clearWindow.bindValue(0, id);
            steps.push_back(&s.clearWindow);
        }
    }
    // The files given up steer the completion: they change with the record's checksum, in the same transaction.
    const bool givenUpChanges = !s.recordedGivenUp || *s.recordedGivenUp != givenUp;
    QSqlError givenUpError;
    const auto runStep = [&s](QSqlQuery* query) {
        return query->exec() && (query == &s.clearWindow || query->numRowsAffected() == 1);
    };
    bool ok = false;
    if (steps.size() == 1 && !givenUpChanges) {
        ok = runStep(steps.front());
    } else if (s.begin.exec()) {
        const auto withGivenUp = [&givenUp](Steering& record) { record.givenUp = encodeList(givenUp); };
        ok = std::all_of(steps.begin(), steps.end(), runStep) &&
             (!givenUpChanges || rewriteRecord(id, false, withGivenUp, &givenUpError)) && s.commit.exec();
        if (!ok) {
            s.rollback.exec();
        }
    }
    if (ok) {
        s.recordedGivenUp = givenUp;
        s.windowRows = extends ? s.windowRows + 1 : 0;
        s.windowStart = start;
        s.windowPages = pages;
    } else {
        // Not known what the record holds now: the next step writes all of it.
        s.recordedGivenUp.reset();
        s.windowStart.reset();
    }
    lastFailureFull = !ok && isDiskFull(givenUpError);
    for (QSqlQuery* query : {&s.batch, &s.addToWindow, &s.clearWindow, &s.begin, &s.commit, &s.rollback}) {
        lastFailureFull = lastFailureFull || (!ok && isDiskFull(query->lastError()));
        query->finish();
    }
    if (ok && byCaller) {
        pendingLogFlush = logPath();
    }
    logNameFlushed = logNameFlushed || (ok && flushToDisk && inWriteAheadLog);
    return ok;
}

QString CommandJournal::logPath()
{
    return Store::openFilePath() + QStringLiteral("-wal");
}

bool CommandJournal::startUndo(qint64 id, WalkPosition end, const QList<qint64>& givenUp, bool cancelled)
{
    if (!waitForDisk(flushToDisk)) {
        lastFailureFull = false;
        return false;
    }
    statements.reset();
    Transaction transaction;
    QSqlQuery clear(Store::connection());
    clear.prepare(QStringLiteral("UPDATE pending_chunk SET seq=0,chunk=0,pages=:pages WHERE command_id=:id"));
    clear.bindValue(QStringLiteral(":pages"), QByteArray(""));
    clear.bindValue(QStringLiteral(":id"), id);
    const auto pass = [&](Steering& record) {
        record.undoing = cancelled ? undoingAfterCancel : undoingAfterFailure;
        record.endFile = end.file;
        record.endChunk = end.chunk;
        record.givenUp = encodeList(givenUp);
    };
    QSqlError updateError;
    const bool ok = transaction.isOpen() && clear.exec() && clear.numRowsAffected() == 1 && deleteWindowRows(id) &&
                    rewriteRecord(id, false, pass, &updateError) && transaction.commit();
    lastFailureFull = !ok && (isDiskFull(clear.lastError()) || isDiskFull(updateError) ||
                              isDiskFull(Store::connection().lastError()));
    return ok;
}

bool CommandJournal::recordCancel(qint64 id)
{
    // Called between two steps of the walk (in one of its reports): none of its statements is active then and no
    // transaction of its is open. Its sync setting is put back as it was, so that what waitForDisk() knows stays true.
    const int before = synchronousSet;
    if (!waitForDisk(true)) {
        return false;
    }
    bool ok = false;
    {
        Transaction transaction;
        QSqlError error;
        // A pass back already on record (after a failure, or this very cancel) stays as it is.
        const auto cancelOnRecord = [](Steering& record) {
            record.cancelRequested = record.undoing == 0 ? 1 : record.cancelRequested;
        };
        ok = transaction.isOpen() && rewriteRecord(id, false, cancelOnRecord, &error) && transaction.commit();
    }
    if (before == 0) {
        static_cast<void>(waitForDisk(false));
    }
    return ok;
}

// An end prepared and not yet committed: its transaction, rolled back unless committed, and the database then put
// back into its classic journal mode as after any end.
CommandJournal::Ending::Ending(CommandJournal& journal) : journal(journal), transaction(std::make_unique<Transaction>())
{}

CommandJournal::Ending::~Ending()
{
    transaction.reset();
    journal.leaveWriteAheadLog();
}

bool CommandJournal::finish(qint64 id, const FolderManifest::Manifest* manifest)
{
    return commitFinish(prepareFinish(id, manifest));
}

std::unique_ptr<CommandJournal::Ending> CommandJournal::prepareFinish(qint64 id,
                                                                      const FolderManifest::Manifest* manifest)
{
    if (!waitForDisk(flushToDisk)) {
        lastFailureFull = false;
        return nullptr;
    }
    statements.reset();
    // The record's rows (the verifier, the file names) are wiped as they are removed.
    static_cast<void>(wipeFreedPages());
    std::unique_ptr<Ending> ending(new Ending(*this));
    if (!ending->transaction->isOpen()) {
        lastFailureFull = false;
        return nullptr;
    }
    QSqlQuery record(Store::connection());
    record.prepare(QStringLiteral("SELECT name,kind,pwd,undoing FROM pending_command WHERE id=:id"));
    record.bindValue(QStringLiteral(":id"), id);
    if (!record.exec() || !record.next() || record.value(3).toInt() != 0) {
        lastFailureFull = false;
        return nullptr;
    }
    const QString folder = record.value(0).toString();
    const CommandKind kind = kindStored(record.value(1).toLongLong());
    const QString verifier = record.value(2).toString();
    record.finish();
    // The file list goes before the manifest, a row at a time: each of its rows (wiped) just before the manifest's
    // row of the same files (as many to a row, in the same order; fewer bytes a file), which takes the pages just
    // freed while they are still in SQLite's page cache, and overwrites them there before the commit. Each page then
    // reaches the log (and, at its checkpoint, the file) once, as the manifest's or zeroed. (With the whole list
    // freed first, most of its zeroed pages had left the cache for the log before the manifest took them, and
    // reached it twice; with the manifest first, it took new pages and the zeros came besides.) The rows the
    // manifest did not meet (a decryption's, a manifest of fewer files) go after it.
    static_assert(CommandJournal::fileRowSize == FolderManifest::rowSize);
    QSqlQuery fileRow(Store::connection());
    fileRow.prepare(QStringLiteral("DELETE FROM pending_file WHERE command_id=:id AND seq>=:from AND seq<:to"));
    const auto freeRecordRow = [&fileRow, id](qsizetype from) {
        fileRow.bindValue(QStringLiteral(":id"), id);
        fileRow.bindValue(QStringLiteral(":from"), static_cast<qint64>(from));
        fileRow.bindValue(QStringLiteral(":to"), static_cast<qint64>(from + FolderManifest::rowSize));
        return fileRow.exec();
    };
    QSqlQuery fileRows(Store::connection());
    fileRows.prepare(QStringLiteral("DELETE FROM pending_file WHERE command_id=:id"));
    fileRows.bindValue(QStringLiteral(":id"), id);
    const bool changed =
        changeRegistry(id, kind, folder, verifier, manifest, freeRecordRow) && fileRows.exec() && deleteRecord(id);
    lastFailureFull = !changed && isDiskFull(Store::connection().lastError());
    return changed ? std::move(ending) : nullptr;
}

bool CommandJournal::commitFinish(std::unique_ptr<Ending> ending)
{
    if (!ending) {
        return false;
    }
    Q_ASSERT(&ending->journal == this);
    const bool ended = ending->transaction->commit();
    lastFailureFull = !ended && isDiskFull(Store::connection().lastError());
    ending.reset();
    return ended;
}

bool CommandJournal::keepRemainder(qint64 id, const FolderManifest::Manifest& remainder)
{
    if (!waitForDisk(flushToDisk)) {
        return false;
    }
    Transaction transaction;
    return transaction.isOpen() && FolderManifest::storeRemainder(id, remainder) && transaction.commit();
}

bool CommandJournal::abandon(qint64 id)
{
    if (!waitForDisk(flushToDisk)) {
        lastFailureFull = false;
        return false;
    }
    statements.reset();
    wipeFreedPages();
    bool ended = false;
    {
        Transaction transaction;
        ended = transaction.isOpen() && deleteRecord(id) && transaction.commit();
    }
    lastFailureFull = !ended && isDiskFull(Store::connection().lastError());
    leaveWriteAheadLog();
    return ended;
}

QList<CommandJournal::Command> CommandJournal::pendingCommands(bool* ok) const
{
    bool localOk = false;
    bool& fine = ok ? *ok : localOk;
    QList<Command> commands;
    if (!tableExists(QStringLiteral("pending_command"), &fine)) {
        return commands;
    }
    QSqlQuery query(Store::connection());
    fine = query.exec(QStringLiteral("SELECT c.id,k.seq,k.chunk,k.pages,c.checksum,%1 FROM pending_command c LEFT "
                                     "JOIN pending_chunk k ON k.command_id=c.id ORDER BY c.id")
                          .arg(QStringLiteral("c.") +
                               QString::fromLatin1(steeringColumns).replace(QLatin1Char(','), QStringLiteral(",c."))));
    if (!fine) {
        return commands;
    }
    QList<std::pair<Steering, QVariant>> steering; // per command, its fields as stored and its checksum
    while (query.next()) {
        const Steering record = steeringAt(query, 5);
        Command command;
        command.id = query.value(0).toLongLong();
        command.folder = record.name;
        command.kind = kindStored(record.kind);
        command.verifier = record.pwd;
        command.undoing = record.undoing != 0;
        command.cancelled = record.undoing == undoingAfterCancel;
        command.cancelRequested = record.cancelRequested != 0;
        command.end = {record.endFile, record.endChunk};
        command.chunkSize = record.chunkSize;
        command.pageSize = record.pageSize;
        command.fileCount = record.fileCount;
        command.intact = decodeList(record.givenUp, &command.givenUp) && !query.value(1).isNull();
        command.done = {query.value(1).toLongLong(), query.value(2).toLongLong()};
        command.batchPages = query.value(3).toByteArray();
        command.folderIdentity = {static_cast<quint64>(record.folderVolume), static_cast<quint64>(record.folderInode)};
        steering.append({record, query.value(4)});
        commands.append(command);
    }
    query.finish();
    for (qsizetype i = 0; i < commands.size(); ++i) {
        Command& command = commands[i];
        const auto& [record, checksum] = steering[i];
        command.intact = command.intact && fitsTogether(record, command);
        if (!checksum.isNull() || !record.filesDigest.isNull()) {
            // Records without a checksum are of older versions, which wrote no digest either.
            const std::optional<QByteArray> files = filesDigestOf(command.id);
            if (!files) {
                fine = false;
                return {};
            }
            command.intact = command.intact && !checksum.isNull() && checksum.toByteArray() == checksumOf(record) &&
                             *files == record.filesDigest;
        }
    }
    bool windows = false;
    if (!tableExists(QStringLiteral("pending_window"), &windows)) {
        return commands;
    }
    QSqlQuery rows(Store::connection());
    // Read once, in order: Qt then keeps no copy of the rows already read.
    rows.setForwardOnly(true);
    rows.prepare(QStringLiteral("SELECT seq,pages FROM pending_window WHERE command_id=? ORDER BY seq"));
    for (Command& command : commands) {
        rows.bindValue(0, command.id);
        if (!rows.exec()) {
            fine = false;
            return {};
        }
        for (qint64 seq = 0; rows.next(); ++seq) {
            // Rows follow each other from 0; a window's rows without its first batch contradict the record.
            command.intact = command.intact && rows.value(0).toLongLong() == seq && !command.batchPages.isEmpty();
            command.batchPages += rows.value(1).toByteArray();
        }
    }
    return commands;
}

std::optional<QList<WalkFile>> CommandJournal::files(qint64 id) const
{
    QSqlQuery count(Store::connection());
    count.prepare(QStringLiteral("SELECT file_count,name FROM pending_command WHERE id=:id"));
    count.bindValue(QStringLiteral(":id"), id);
    if (!count.exec() || !count.next()) {
        return std::nullopt;
    }
    const qint64 expected = count.value(0).toLongLong();
    const QString root = walkRootOf(count.value(1).toString());
    QSqlQuery rows(Store::connection());
    // Read once, in order: Qt then keeps no copy of the rows already read (a file list of tens of megabytes).
    rows.setForwardOnly(true);
    rows.prepare(QStringLiteral("SELECT seq,files FROM pending_file WHERE command_id=:id ORDER BY seq"));
    rows.bindValue(QStringLiteral(":id"), id);
    if (!rows.exec()) {
        return std::nullopt;
    }
    QList<WalkFile> files;
    while (rows.next()) {
        if (rows.value(0).toLongLong() != files.size() || !decodeFiles(root, rows.value(1).toByteArray(), &files)) {
            return std::nullopt;
        }
    }
    if (files.size() != expected) {
        return std::nullopt;
    }
    return files;
}

bool CommandJournal::foldersOverlap(const QString& a, const QString& b)
{
    return asWrittenOrResolved(a, b, [](const QString& x, const QString& y) { return within(x, y) || within(y, x); });
}

bool CommandJournal::sameFolder(const QString& a, const QString& b)
{
    return asWrittenOrResolved(a, b, [](const QString& x, const QString& y) { return x.compare(y, pathCase) == 0; });
}

bool CommandJournal::folderLiesInside(const QString& inner, const QString& outer)
{
    return asWrittenOrResolved(inner, outer, strictlyWithin);
}
