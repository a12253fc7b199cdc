/*
 * Classifies a folder by where it lies: inside the system folder first, then in the temporary one.
 * registryFolderRisk gathers this process's paths and hands them to startFolderRisk, which
 * normalises all three so that the prefix test in below compares like with like.
 */
#include "commands/StartFolder.h"

#include "registry/CommandJournal.h"
#include "registry/RegistryDatabase.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>

namespace {

QString cleaned(const QString& path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

// The part of `path` below `outer`, or nothing (a null string) when it does not lie inside it.
QString below(const QString& path, const QString& outer, Qt::CaseSensitivity sensitivity)
{
    // An empty outer would give the prefix "/", which every absolute Unix path starts with.
    if (outer.isEmpty()) {
        return {};
    }
    if (path.compare(outer, sensitivity) == 0) {
        // Empty but not null: that is how callers tell the folder itself from a path outside it.
        return QStringLiteral("");
    }
    // The closing slash keeps /tmpfiles from counting as inside /tmp; a root such as / already
    // ends in one.
    const QString prefix = outer.endsWith(QLatin1Char('/')) ? outer : outer + QLatin1Char('/');
    return path.startsWith(prefix, sensitivity) ? path.mid(prefix.size()) : QString();
}

} // namespace

StartFolderRisk startFolderRisk(const QString& folder,
                                const QString& tempFolder,
                                const QString& systemFolder,
                                Qt::CaseSensitivity sensitivity)
{
    const QString path = cleaned(folder);
    // Tested first, so a temporary folder inside the system folder counts as System.
    if (!below(path, cleaned(systemFolder), sensitivity).isNull()) {
        return StartFolderRisk::System;
    }
    const QString inTemp = below(path, cleaned(tempFolder), sensitivity);
    if (inTemp.isNull()) {
        return StartFolderRisk::None;
    }
    if (inTemp.isEmpty()) {
        return StartFolderRisk::Temporary;
    }
    // Only these: a folder of one's own below the temporary folder (a test's, a build's) is left alone, since the
    // user chose it.
    static const QRegularExpression unpacked(QStringLiteral("^(Temp\\d+_.+|7zO[0-9A-Fa-f]+|Rar\\$.+|\\.fr-.+)$"),
                                             QRegularExpression::CaseInsensitiveOption);
    // Only the first part below the temporary folder decides: 7zO1A/tool yields 7zO1A and matches,
    // build/7zO1A yields build and does not.
    return unpacked.match(inTemp.section(QLatin1Char('/'), 0, 0)).hasMatch() ? StartFolderRisk::Temporary
                                                                             : StartFolderRisk::None;
}

StartFolderRisk registryFolderRisk(QString* folder)
{
    const QString registryFolder = QFileInfo(RegistryDatabase::defaultFileName).absolutePath();
    if (folder != nullptr) {
        *folder = registryFolder;
    }
    QString systemFolder = qEnvironmentVariable("SystemRoot");
    if (systemFolder.isEmpty()) {
        systemFolder = qEnvironmentVariable("windir");
    }
    return startFolderRisk(registryFolder, QDir::tempPath(), systemFolder, CommandJournal::pathCase);
}
