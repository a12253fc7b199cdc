/*
 * Starts the Qt core application and returns the exit code of the command its arguments name.
 */
#include "cli/CliProgram.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLBOX_VERSION));
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return CliProgram::run(arguments);
}
