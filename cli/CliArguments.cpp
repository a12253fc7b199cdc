/*
 * Turns the command line into a CliArguments in one pass that sorts options from plain words, then
 * matches the words against a table that says which commands take a folder. The first problem
 * found fills `error` and keeps the later checks from running, so a caller looks at `error` before
 * the other fields. The folder stays as typed until absoluteFolder is called on it.
 */
#include "cli/CliArguments.h"

#include <QDir>

namespace {

struct Known
{
    const char* name;
    CliArguments::Command command;
    bool takesFolder;
};

constexpr Known commands[] = {
    {"encrypt", CliArguments::Command::Encrypt, true},
    {"decrypt", CliArguments::Command::Decrypt, true},
    {"hide", CliArguments::Command::Hide, true},
    {"show", CliArguments::Command::Show, true},
    {"status", CliArguments::Command::Status, true},
    {"list", CliArguments::Command::List, false},
    {"complete", CliArguments::Command::Complete, false},
};

} // namespace

CliArguments CliArguments::parse(const QStringList& arguments)
{
    CliArguments parsed;
    QStringList words;
    bool optionsOver = false;
    for (const QString& argument : arguments) {
        // A lone "-" and everything after "--" are words, so `hide -- -x` names the folder "-x".
        if (optionsOver || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
            words.append(argument);
        } else if (argument == QLatin1String("--")) {
            optionsOver = true;
        } else if (argument == QLatin1String("--password-stdin")) {
            parsed.passwordStdin = true;
        } else if (argument == QLatin1String("--forget")) {
            parsed.forget = true;
        } else if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            parsed.help = true;
        } else if (argument == QLatin1String("--version")) {
            parsed.version = true;
        } else {
            // Returns at once with what was set so far: `--help --bad` leaves both `help` and
            // `error` set.
            parsed.error = QStringLiteral("未知的选项：%1").arg(argument);
            return parsed;
        }
    }
    if (parsed.help || parsed.version) {
        return parsed;
    }
    if (words.isEmpty()) {
        parsed.error = QStringLiteral("缺少命令");
        return parsed;
    }
    const Known* known = nullptr;
    for (const Known& candidate : commands) {
        if (words.first() == QLatin1String(candidate.name)) {
            known = &candidate;
        }
    }
    if (!known) {
        parsed.error = QStringLiteral("未知的命令：%1").arg(words.first());
        return parsed;
    }
    parsed.command = known->command;
    const qsizetype expected = known->takesFolder ? 2 : 1;
    if (words.size() < expected) {
        parsed.error = QStringLiteral("命令 %1 需要一个文件夹").arg(words.first());
    } else if (words.size() > expected) {
        // For `list a` there are 2 words where 1 is expected, so words[1], "a", is the one named;
        // the test above guarantees that the index exists.
        parsed.error = QStringLiteral("多余的参数：%1").arg(words[expected]);
    } else if (known->takesFolder && words[1].isEmpty()) {
        parsed.error = QStringLiteral("文件夹不能为空");
    } else if (parsed.passwordStdin && parsed.command != Command::Encrypt && parsed.command != Command::Decrypt &&
               parsed.command != Command::Complete) {
        parsed.error = QStringLiteral("命令 %1 不需要密码，不能使用 --password-stdin").arg(words.first());
    } else if (parsed.forget && parsed.command != Command::Decrypt) {
        parsed.error = QStringLiteral("--forget 只能用于 decrypt");
    }
    if (parsed.error.isEmpty() && known->takesFolder) {
        parsed.folder = words[1];
    }
    return parsed;
}

QString CliArguments::absoluteFolder(const QString& folder)
{
    // Works on the text of the path alone, so a folder that no longer exists still gets its
    // absolute form.
    return QDir::cleanPath(QDir::current().absoluteFilePath(QDir::fromNativeSeparators(folder)));
}
