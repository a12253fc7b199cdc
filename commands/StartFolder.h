#pragma once

#include <Qt>

class QString;

/// Why the folder the program was started in is a poor home for the registry "Mdata" it keeps there.
enum class StartFolderRisk
{
    None,
    /// The temporary folder itself, or the folder an archive program unpacked a zip into for the moment (Explorer's
    /// "Temp1_….zip", 7-Zip's "7zO…", WinRAR's "Rar$…", File Roller's ".fr-…" right below the temporary folder):
    /// cleaned away later, and the list with it.
    Temporary,
    /// The Windows folder or a folder inside it, where a program run as administrator starts (C:\Windows\System32).
    System,
};

/// Decides the risk of keeping the registry in `folder`, given the system's temporary folder and the Windows folder
/// (%SystemRoot%; empty where there is none). Names are compared as the file system compares them (`sensitivity`).
[[nodiscard]] StartFolderRisk startFolderRisk(const QString& folder,
                                              const QString& tempFolder,
                                              const QString& systemFolder,
                                              Qt::CaseSensitivity sensitivity);

/// The risk of the folder this process keeps its registry in (Mdata's folder, the working directory), with this
/// system's temporary and Windows folders and its file system's rule for names; `folder` (if given) is set to it.
[[nodiscard]] StartFolderRisk registryFolderRisk(QString* folder = nullptr);
