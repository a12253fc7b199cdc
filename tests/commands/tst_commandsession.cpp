#include "cipher/CipherFixture.h"
#include "cipher/JournaledWalk.h"
#include "commands/CommandMessages.h"
#include "commands/CommandSession.h"
#include "registry/FolderRegistry.h"
#include "registry/InstanceLock.h"
#include "registry/RegistryDatabase.h"
#include "registry/Store.h"
#include "support/InterruptedEncryption.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>

using CipherFixture::Tree;

// The command session as a command line drives it: a QCoreApplication's event loop, the session's signals, a real
// registry file and real files. Its steps run on the session's thread, never on the caller's.
class TestCommandSession : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir;
    const QString password = QStringLiteral("session password");

    QString folder() const { return dir->filePath(QStringLiteral("folder")); }

    // Three batches of the walk's files (the last one part full): steps between batches where a cancel question waits.
    static int fileCount() { return 2 * JournaledWalk::batchFilesOf(JournaledWalk::Options()) + 1000; }
    Tree writeTree() const
    {
        Tree tree;
        for (int i = 0; i < fileCount(); ++i) {
            tree[QStringLiteral("d%1/f%2.txt").arg(i / 100).arg(i)] = CipherFixture::randomBytes(64, quint32(i));
        }
        for (const auto& [relative, content] : tree) {
            if (!CipherFixture::writeFile(folder() + QLatin1Char('/') + relative, content)) {
                qWarning("cannot write %s", qPrintable(relative));
            }
        }
        return tree;
    }

    Tree readTree(const Tree& like) const
    {
        Tree tree;
        for (const auto& entry : like) {
            tree[entry.first] = CipherFixture::readFile(folder() + QLatin1Char('/') + entry.first);
        }
        return tree;
    }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(RegistryDatabase::open(dir->filePath(QStringLiteral("Mdata"))));
    }
    void cleanup()
    {
        InstanceLock::release();
        Store::close();
        dir.reset();
    }

    // check, then run: the signals in their order, on the caller's thread, every report before the outcome and the
    // final save reported as a step of its own; the registry lists the folder afterwards.
    void encryptionSignalsEachStepInOrder()
    {
        const Tree original = writeTree();
        CommandSession session;
        QStringList steps;
        bool onCallersThread = true;
        const auto note = [&](const QString& step) {
            onCallersThread = onCallersThread && QThread::currentThread() == thread();
            if (steps.isEmpty() || steps.last() != step) {
                steps << step;
            }
        };
        std::optional<FolderCommand::Outcome> outcome;
        JournaledWalk::Phase lastPhase = JournaledWalk::Phase::Working;
        connect(&session, &CommandSession::checkStarted, this, [&] { note(QStringLiteral("check")); });
        connect(&session, &CommandSession::checkPassed, this, [&](int files) {
            note(QStringLiteral("passed %1").arg(files));
            session.run();
        });
        connect(&session, &CommandSession::progress, this, [&](const JournaledWalk::Report& report) {
            note(QStringLiteral("progress"));
            lastPhase = report.phase;
        });
        connect(&session, &CommandSession::finished, this, [&](const FolderCommand::Outcome& ended) {
            note(QStringLiteral("finished"));
            outcome = ended;
        });
        session.start(FolderCommand::Kind::Encrypt, folder(), password);
        QVERIFY(session.isBusy());
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 60000);

        QVERIFY2(outcome->completed(),
                 qPrintable(messageForOutcome(FolderCommand::Kind::Encrypt, *outcome, folder()).text));
        QCOMPARE(steps, QStringList({"check", QStringLiteral("passed %1").arg(fileCount()), "progress", "finished"}));
        QVERIFY(onCallersThread);
        QCOMPARE(lastPhase, JournaledWalk::Phase::Finishing);
        QVERIFY(!session.isBusy());
        QVERIFY(FolderRegistry().isEncryptedFolder(folder()));
        QVERIFY(readTree(original) ==
                CipherFixture::referenceTransform(original, CipherFixture::referenceKey(password)));
    }

    void cancelQuestionHoldsTheWalk_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("answered yes: every file back") << true;
        QTest::newRow("answered no: the walk completes") << false;
    }
    // Asked at the first report: while the question is open the walk stands at a step between batches, and the
    // answer decides.
    void cancelQuestionHoldsTheWalk()
    {
        QFETCH(bool, cancel);
        const Tree original = writeTree();
        CommandSession session;
        QVERIFY(!session.requestCancel()); // nothing runs
        std::optional<FolderCommand::Outcome> outcome;
        bool asked = false;
        bool heldWhileOpen = false;
        bool finishingReported = false;
        QSignalSpy questions(&session, &CommandSession::cancelQuestion);
        connect(&session, &CommandSession::checkPassed, this, [&] { session.run(); });
        connect(&session, &CommandSession::progress, this, [&](const JournaledWalk::Report& report) {
            finishingReported = finishingReported || report.phase == JournaledWalk::Phase::Finishing;
            if (!asked && report.bytesDone > 0) {
                asked = true;
                QVERIFY(session.requestCancel());
                // Two of three batches are still to come: the walk, held at the step after the batch in hand,
                // neither ends nor saves its outcome while the question is open (on a slow machine it would not
                // have got there anyway, so this never fails for want of speed).
                QTimer::singleShot(2000, this, [&] {
                    heldWhileOpen = !outcome && !finishingReported;
                    session.answerCancel(cancel);
                });
            }
        });
        connect(&session, &CommandSession::finished, this, [&](const FolderCommand::Outcome& ended) {
            outcome = ended;
        });
        session.start(FolderCommand::Kind::Encrypt, folder(), password);
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 60000);

        QCOMPARE(questions.size(), 1);
        QVERIFY(heldWhileOpen);
        if (cancel) {
            QCOMPARE(outcome->status, FolderCommand::Status::Cancelled);
            QVERIFY(readTree(original) == original);
            QVERIFY(!FolderRegistry().isEncryptedFolder(folder()));
        } else {
            QVERIFY(outcome->completed());
            QVERIFY(!outcome->cancelTooLate);
            QVERIFY(readTree(original) ==
                    CipherFixture::referenceTransform(original, CipherFixture::referenceKey(password)));
        }
        QVERIFY(!outcome->recordKept);
    }

    // An interrupted encryption: found, the lock taken, the wrong password refused, the right one accepted, then
    // completed without asking for it again.
    void interruptedCommandIsCompleted()
    {
        const Tree original = writeTree();
        QVERIFY(recordEncryptionBeforeFirstBatch(folder(), password));
        CommandSession session;
        QList<CommandRecovery::Interrupted> found;
        std::optional<FolderCommand::Outcome> outcome;
        QStringList steps;
        connect(&session, &CommandSession::interruptedFound, this, [&](const QList<CommandRecovery::Interrupted>& all) {
            found = all;
        });
        connect(&session, &CommandSession::passwordNeeded, this, [&] {
            steps << QStringLiteral("password needed");
            session.offerPassword(QStringLiteral("wrong password"));
        });
        connect(&session, &CommandSession::passwordRejected, this, [&] {
            steps << QStringLiteral("rejected");
            session.offerPassword(password);
        });
        connect(&session, &CommandSession::checkPassed, this, [&](int files) {
            steps << QStringLiteral("passed %1").arg(files);
            session.run();
        });
        connect(&session, &CommandSession::finished, this, [&](const FolderCommand::Outcome& ended) {
            outcome = ended;
        });
        session.findInterrupted();
        QTRY_COMPARE_WITH_TIMEOUT(found.size(), 1, 10000);
        QCOMPARE(found[0].folder, folder());
        session.beginCompletion(found[0]);
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 60000);

        QCOMPARE(steps, QStringList({"password needed", "rejected", QStringLiteral("passed %1").arg(fileCount())}));
        QVERIFY2(outcome->completed(), qPrintable(messageForRecovery(found[0], *outcome).text));
        QVERIFY(readTree(original) ==
                CipherFixture::referenceTransform(original, CipherFixture::referenceKey(password)));
        QVERIFY(FolderRegistry().isEncryptedFolder(folder()));
        QVERIFY(CommandRecovery::find().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCommandSession)
#include "tst_commandsession.moc"
