/*
 * Creates Argon2id verifiers and has both a Python library and the project's own matches() judge
 * them, so an error shared by create() and matches() can't hide itself. A Python process is
 * started for each outside check and answers through its exit code. A separate test reads the cost
 * parameters out of the verifier text.
 */
#include "registry/PasswordVerifier.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

// Checks our verifiers against an independent Argon2 implementation (argon2-cffi under the system Python).
class TestPasswordVerifier : public QObject
{
    Q_OBJECT

private:
    static constexpr const char* python = "/usr/bin/python3";

    // Exit code of argon2-cffi's verify(hash, password): 0 when it accepts, 1 when it rejects.
    static int independentVerify(const QString& verifier, const QString& password)
    {
        QProcess process;
        process.start(QString::fromLatin1(python),
                      {QStringLiteral("-c"),
                       QStringLiteral("import sys\n"
                                      "from argon2 import PasswordHasher\n"
                                      "from argon2.exceptions import VerifyMismatchError\n"
                                      "lines = sys.stdin.buffer.read().decode('utf-8').split('\\n')\n"
                                      "try:\n"
                                      "    PasswordHasher().verify(lines[0], lines[1])\n"
                                      "except VerifyMismatchError:\n"
                                      "    sys.exit(1)\n")});
        // The script takes the first line as the verifier and the second as the password, so a
        // password used here must not contain a newline.
        process.write((verifier + QLatin1Char('\n') + password).toUtf8());
        // The script reads until end of input; with the channel left open it would wait until the
        // timeout.
        process.closeWriteChannel();
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
            // Neither 0 nor 1, so a timeout or crash fails the comparison whichever answer was
            // expected.
            return -1;
        }
        return process.exitCode();
    }

private slots:
    // Runs once before the tests; if it fails, Qt Test skips them all.
    void initTestCase()
    {
        QProcess probe;
        probe.start(QString::fromLatin1(python), {QStringLiteral("-c"), QStringLiteral("import argon2")});
        QVERIFY2(probe.waitForFinished(30000) && probe.exitCode() == 0, "python3-argon2 is not installed");
    }

    void independentImplementationAgrees_data()
    {
        QTest::addColumn<QString>("password");
        QTest::newRow("ascii") << "correct horse";
        QTest::newRow("chinese") << "我的密码很长";
        QTest::newRow("spaces kept") << " six c ";
        // The emoji is two UTF-16 units in a QString but one four-byte UTF-8 sequence. Encoding
        // the halves separately would give other bytes, and the Python side would reject the
        // password.
        QTest::newRow("outside the BMP") << "pass😀word";
    }
    void independentImplementationAgrees()
    {
        QFETCH(QString, password);
        const QString verifier = PasswordVerifier::create(password);
        QVERIFY(verifier.startsWith(PasswordVerifier::marker));
        // Getting 0 shows that the script ran and could read this verifier, which gives the 1s
        // below their meaning.
        QCOMPARE(independentVerify(verifier, password), 0);
        QCOMPARE(independentVerify(verifier, password + QLatin1Char('x')), 1);
        // The added '!' keeps this wrong even where trimming and upper case change nothing, as
        // with the Chinese password; " six c " becomes "SIX C!".
        QCOMPARE(independentVerify(verifier, password.trimmed().toUpper() + QLatin1Char('!')), 1);
        QVERIFY(PasswordVerifier::matches(verifier, password));
        // For " six c " this drops just the trailing space, which must count as part of the
        // password.
        QVERIFY(!PasswordVerifier::matches(verifier, password.left(password.size() - 1)));
    }

    void costMeetsTheMinimum()
    {
        const QString verifier = PasswordVerifier::create(QStringLiteral("abcdef"));
        const QRegularExpression form(QStringLiteral("^\\$argon2id\\$v=19\\$m=(\\d+),t=(\\d+),p=(\\d+)\\$[^$]+\\$[^$]+$"));
        const QRegularExpressionMatch match = form.match(verifier);
        // On failure, prints the fields up to the cost parameters and leaves out the salt and
        // hash.
        QVERIFY2(match.hasMatch(), qPrintable(verifier.section(QLatin1Char('$'), 0, 3)));
        QVERIFY(match.captured(1).toLongLong() >= 64 * 1024); // KiB
        QVERIFY(match.captured(2).toInt() >= 3);
        QCOMPARE(match.captured(3).toInt(), 1);
    }
};

QTEST_GUILESS_MAIN(TestPasswordVerifier)
#include "tst_passwordverifier.moc"
