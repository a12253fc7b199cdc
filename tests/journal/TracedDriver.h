#pragma once

// The headless driver run under the write trace (WriteTrace.cpp, preloaded), for the tests that replay or inspect
// the order of a command's writes. The including test defines QUILL_JOURNAL_DRIVER and QUILL_WRITE_TRACE.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace TracedDriver {

struct Run
{
    int exitCode = -1; ///< -1 when the driver crashed or did not finish
    QString output;    ///< its standard output and error, merged
};

/// Runs the driver with `arguments` in `root`, with `environment` ("NAME=value") added. The trace library is preloaded
/// for every run, so that verifiers are cheap to make; the writes below `root` are traced into `trace` only when it is
/// given. `timeoutMs`: how long to wait before the run is killed and counted as not finished (-1: however long).
inline Run run(const QStringList& arguments,
               const QString& root,
               const QStringList& environment,
               const QString& trace,
               int timeoutMs)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUILL_WRITE_TRACE));
    env.insert(QStringLiteral("QUILL_TRACE_CHEAP_VERIFIER"), QStringLiteral("1"));
    if (!trace.isEmpty()) {
        env.insert(QStringLiteral("QUILL_TRACE_ROOT"), root);
        env.insert(QStringLiteral("QUILL_TRACE_FILE"), trace);
    }
    for (const QString& variable : environment) {
        env.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    }
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(root);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(QUILL_JOURNAL_DRIVER), arguments);
    Run run;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        run.output = QStringLiteral("<did not finish>");
        return run;
    }
    run.output = QString::fromUtf8(process.readAll());
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

} // namespace TracedDriver
