#include "cipher/EntryName.h"

#include <QByteArray>
#include <QFile>

namespace {

#ifdef Q_OS_WIN
bool isHighSurrogate(wchar_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

bool isLowSurrogate(wchar_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Whether the code unit at i is a surrogate without its other half.
bool unpairedAt(const NativeString& name, std::size_t i)
{
    const wchar_t c = name[i];
    if (isHighSurrogate(c)) {
        return i + 1 >= name.size() || !isLowSurrogate(name[i + 1]);
    }
    return isLowSurrogate(c) && (i == 0 || !isHighSurrogate(name[i - 1]));
}
#endif

QString escaped(unsigned value, int digits, QLatin1Char prefix)
{
    return QStringLiteral("\\") + prefix +
           QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

} // namespace

#ifdef Q_OS_WIN

bool EntryName::survivesAsText(const NativeString& name, const QString&)
{
    // The walk keeps the UTF-16 name as it is; only its UTF-8 form in the record loses a surrogate without its pair.
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (unpairedAt(name, i)) {
            return false;
        }
    }
    return true;
}

QString EntryName::visible(const NativeString& name)
{
    QString shown;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (unpairedAt(name, i)) {
            shown += escaped(static_cast<unsigned>(name[i]), 4, QLatin1Char('u'));
        } else {
            shown += QChar(static_cast<char16_t>(name[i]));
        }
    }
    return shown;
}

#else

bool EntryName::survivesAsText(const NativeString& name, const QString& text)
{
    // Most names are plain ASCII, which every decoding keeps; the walk lists tens of thousands of them.
    bool ascii = true;
    for (const char c : name) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    return ascii ||
           QFile::encodeName(text) == QByteArray::fromRawData(name.data(), static_cast<qsizetype>(name.size()));
}

QString EntryName::visible(const NativeString& name)
{
    const QByteArray bytes = QByteArray::fromRawData(name.data(), static_cast<qsizetype>(name.size()));
    QString shown;
    qsizetype i = 0;
    while (i < bytes.size()) {
        // The piece from here that is one whole UTF-8 character, if any: only such a piece comes back from its text.
        qsizetype character = 0;
        for (qsizetype length = 1; length <= 4 && i + length <= bytes.size(); ++length) {
            const QByteArray piece = bytes.mid(i, length);
            if (QString::fromUtf8(piece).toUtf8() == piece) {
                character = length;
                break;
            }
        }
        if (character > 0) {
            shown += QString::fromUtf8(bytes.mid(i, character));
            i += character;
        } else {
            shown += escaped(static_cast<unsigned char>(bytes[i]), 2, QLatin1Char('x'));
            ++i;
        }
    }
    return shown;
}

#endif
