/*
 * Builds the display form of a path character by character, once its separators are native:
 * control characters become escapes and the rest is copied.
 */
#include "commands/ShownPath.h"

#include <QChar>
#include <QDir>

QString shownPath(const QString& path)
{
    QString shown;
    for (const QChar c : QDir::toNativeSeparators(path)) {
        switch (c.unicode()) {
        case '\n':
            shown += QStringLiteral("\\n");
            break;
        case '\r':
            shown += QStringLiteral("\\r");
            break;
        case '\t':
            shown += QStringLiteral("\\t");
            break;
        default:
            if (c.category() == QChar::Other_Control) {
                // As EntryName writes an undecodable byte: \x1B.
                shown += QStringLiteral("\\x") +
                         QString::number(c.unicode(), 16).rightJustified(2, QLatin1Char('0')).toUpper();
            } else {
                // A backslash already in the path is not doubled, so the result cannot reliably be
                // turned back into the path.
                shown += c;
            }
        }
    }
    return shown;
}
