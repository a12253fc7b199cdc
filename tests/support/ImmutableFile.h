#pragma once

#include <QProcess>
#include <QString>

// Makes a file or folder immutable for as long as the object lives (chattr +i), so that even root cannot write it.
class ImmutableFile
{
public:
    explicit ImmutableFile(const QString& path) : path(path) { ok = run(QStringLiteral("+i")); }
    ~ImmutableFile()
    {
        if (ok) {
            run(QStringLiteral("-i"));
        }
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

    bool isSet() const { return ok; }

private:
    bool run(const QString& flag) const
    {
        QProcess chattr;
        chattr.start(QStringLiteral("chattr"), {flag, path});
        return chattr.waitForFinished(10000) && chattr.exitStatus() == QProcess::NormalExit && chattr.exitCode() == 0;
    }

    QString path;
    bool ok = false;
};
