// Measures the folder cipher against plain POSIX code doing the same work, in one run on the same data:
//   1. one 1 GiB file: FolderCipher::transformFile against pread/XOR/pwrite in 1 MiB chunks, and the peak memory of
//      a fresh process that does nothing but our transform;
//   2. 20,000 files of 4 KiB in nested folders: countFiles and transformFolder with a real window-modal
//      QProgressDialog (offscreen platform) against open/read/XOR/pwrite/close of each file.
//   3. the journaled command path (the progress record in Mdata, the walk in recorded batches, the registry update
//      with the record's removal) against the plain FolderCipher walk, on both kinds of data: without flushing, and
//      with each way of flushing at batch boundaries.
// Each ratio is the median over the rounds of ours / baseline within a round. The last lines are the figures, as
// `name: value`. With --journal, only part 3 runs.
#include "cipher/FolderCipher.h"
#include "cipher/JournaledWalk.h"
#include "cipher/ProgressDialogWalk.h"
#include "commands/JournaledCommand.h"
#include "registry/CommandJournal.h"
#include "registry/PasswordVerifier.h"
#include "registry/RegistryDatabase.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qint64 mib = 1024 * 1024;
constexpr qint64 largeFileSize = 1024 * mib;
constexpr int smallFileCount = 20000;
constexpr int smallFileSize = 4096;
constexpr size_t plainChunk = 1024 * 1024;

const QByteArray key = FolderCipher::deriveKey(QStringLiteral("基准测试 benchmark"));

int rounds()
{
    const int fromEnvironment = qEnvironmentVariableIntValue("QUILL_BENCH_ROUNDS");
    return fromEnvironment > 0 ? fromEnvironment : 11;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs both in every round, in turns, so that neither always goes first after the other has filled the page cache.
template <typename A, typename B> void inTurn(int round, const A& first, const B& second)
{
    if (round % 2 == 0) {
        first();
        second();
    } else {
        second();
        first();
    }
}

// Each round's ratio: the machine's speed drifts between rounds more than within one.
std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& plain)
{
    std::vector<double> result;
    for (size_t i = 0; i < ours.size() && i < plain.size(); ++i) {
        result.push_back(ours[i] / plain[i]);
    }
    return result;
}

std::string joined(const std::vector<double>& values)
{
    std::string text;
    char number[32];
    for (const double value : values) {
        std::snprintf(number, sizeof number, text.empty() ? "%.2f" : " %.2f", value);
        text += number;
    }
    return text;
}

// The XOR written plainly, in 32-byte blocks like ours, so that the comparison is about the file handling around it.
void plainXor(unsigned char* data, size_t length)
{
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        for (size_t j = 0; j < 32; ++j) {
            data[i + j] ^= k[j];
        }
    }
    for (size_t j = 0; i < length; ++i, ++j) {
        data[i] ^= k[j];
    }
}

bool plainTransform(const char* path, std::vector<unsigned char>& buffer)
{
    const int fd = ::open(path, O_RDWR);
    if (fd < 0) {
        return false;
    }
    off_t offset = 0;
    bool ok = true;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        plainXor(buffer.data(), static_cast<size_t>(got));
        if (::pwrite(fd, buffer.data(), static_cast<size_t>(got), offset) != got) {
            ok = false;
            break;
        }
        offset += got;
    }
    ::close(fd);
    return ok;
}

void fill(unsigned char* data, size_t length, unsigned long long seed)
{
    unsigned long long state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= length; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(data + i, &state, 8);
    }
}

void fail(const char* what)
{
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::exit(1);
}

// Flushes what the last run wrote, outside the timed part, so that every run starts from a clean page cache.
void settle()
{
    ::sync();
}

long statusKib(const char* field)
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) {
        return -1;
    }
    char line[256];
    long value = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            value = std::strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return value;
}

// Child process: transforms the file once and reports its own peak resident memory.
int peakChild(const QString& path)
{
    const long before = statusKib("VmHWM");
    if (!FolderCipher::transformFile(path, key)) {
        return 1;
    }
    std::printf("%ld %ld\n", before, statusKib("VmHWM"));
    return 0;
}

struct LargeFileFigures
{
    double ratio = 0;
    double peakMib = 0;
};

LargeFileFigures benchLargeFile(const QString& folder)
{
    const QString path = folder + QStringLiteral("/large.bin");
    const QByteArray nativePath = QFile::encodeName(path);
    {
        std::vector<unsigned char> block(plainChunk);
        const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            fail("cannot create the large file");
        }
        for (qint64 written = 0; written < largeFileSize; written += static_cast<qint64>(block.size())) {
            fill(block.data(), block.size(), static_cast<unsigned long long>(written));
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
                fail("cannot write the large file");
            }
        }
        ::close(fd);
    }
    settle();

    std::vector<double> plain;
    std::vector<double> ours;
    std::vector<unsigned char> buffer(plainChunk);
    const auto runPlain = [&] {
        QElapsedTimer timer;
        timer.start();
        if (!plainTransform(nativePath.constData(), buffer)) {
            fail("baseline transform of the large file");
        }
        plain.push_back(timer.nsecsElapsed() / 1e6);
        settle();
    };
    const auto runOurs = [&] {
        QElapsedTimer timer;
        timer.start();
        if (!FolderCipher::transformFile(path, key)) {
            fail("our transform of the large file");
        }
        ours.push_back(timer.nsecsElapsed() / 1e6);
        settle();
    };
    runPlain();
    runOurs();
    plain.clear();
    ours.clear();
    for (int round = 0; round < rounds(); ++round) {
        inTurn(round, runPlain, runOurs);
    }

    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--peak"), path});
    if (!child.waitForFinished(600000) || child.exitCode() != 0) {
        fail("the peak memory child");
    }
    const QList<QByteArray> peak = child.readAllStandardOutput().trimmed().split(' ');
    if (peak.size() != 2) {
        fail("the peak memory child's output");
    }
    const double startMib = peak.at(0).toDouble() / 1024;
    const double peakMib = peak.at(1).toDouble() / 1024;
    QFile::remove(path);

    std::printf("# large file, 1 GiB, median of %d runs: baseline %.0f ms, ours %.0f ms\n",
                rounds(),
                median(plain),
                median(ours));
    std::printf("# large file, ours / baseline per round: %s\n", joined(ratios(ours, plain)).c_str());
    std::printf("# large file peak memory of the process that ran our transform: %.1f MiB (%.1f MiB before it)\n",
                peakMib,
                startMib);
    return {median(ratios(ours, plain)), peakMib};
}

QStringList makeSmallFiles(const QString& root)
{
    QStringList paths;
    std::vector<unsigned char> content(smallFileSize);
    for (int i = 0; i < smallFileCount; ++i) {
        // 20 folders of 10 sub-folders of 100 files.
        const QString folder = root + QStringLiteral("/dir%1/sub%2").arg(i / 1000).arg(i / 100 % 10);
        if (i % 100 == 0 && !QDir().mkpath(folder)) {
            fail("cannot create a folder");
        }
        const QString path = folder + QStringLiteral("/file%1.dat").arg(i);
        fill(content.data(), content.size(), static_cast<unsigned long long>(i) + 1);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, content.data(), content.size()) != smallFileSize) {
            fail("cannot write a small file");
        }
        ::close(fd);
        paths.append(path);
    }
    return paths;
}

double benchSmallFiles(const QString& folder)
{
    const QString root = folder + QStringLiteral("/tree");
    const QStringList created = makeSmallFiles(root);
    std::vector<std::string> nativePaths;
    for (const QString& path : created) {
        nativePaths.push_back(QFile::encodeName(path).toStdString());
    }
    settle();

    QWidget window;
    window.resize(560, 366);
    window.show();
    QCoreApplication::processEvents();

    std::vector<double> plain;
    std::vector<double> ours;
    std::vector<double> check;
    std::vector<unsigned char> buffer(plainChunk);
    const auto runPlain = [&] {
        QElapsedTimer timer;
        timer.start();
        for (const std::string& path : nativePaths) {
            if (!plainTransform(path.c_str(), buffer)) {
                fail("baseline transform of a small file");
            }
        }
        plain.push_back(timer.nsecsElapsed() / 1e6);
        settle();
    };
    const auto runOurs = [&] {
        // What the encrypt command does: count, a window-modal dialog over that count, the walk.
        QElapsedTimer timer;
        timer.start();
        const int count = FolderCipher::countFiles(root);
        QProgressDialog progress(QStringLiteral("正在加密文件..."), QStringLiteral("取消"), 0, count, &window);
        progress.setWindowModality(Qt::WindowModal);
        progress.setMinimumDuration(0);
        progress.show();
        const FolderCipher::WalkResult result = FolderCipher::transformFolder(root, key, &progress);
        ours.push_back(timer.nsecsElapsed() / 1e6);
        if (count != smallFileCount || !result.ok() || result.transformed != smallFileCount) {
            fail("our walk over the small files");
        }
        settle();
    };
    // A first round that warms up the dialog's fonts and styles and the caches; it is not counted.
    runPlain();
    runOurs();
    plain.clear();
    ours.clear();
    for (int round = 0; round < rounds(); ++round) {
        inTurn(round, runPlain, runOurs);
        // Not part of the figure: the check a command can run before the walk.
        QElapsedTimer timer;
        timer.start();
        if (!FolderCipher::findUnwritableFiles(FolderCipher::listFiles(root)).isEmpty()) {
            fail("the check before the walk");
        }
        check.push_back(timer.nsecsElapsed() / 1e6);
    }
    QDir(root).removeRecursively();

    std::printf("# %d files of 4 KiB, median of %d runs: baseline %.0f ms, ours (count + walk with dialog) %.0f ms\n",
                smallFileCount,
                rounds(),
                median(plain),
                median(ours));
    std::printf("# %d files, ours / baseline per round: %s\n", smallFileCount, joined(ratios(ours, plain)).c_str());
    std::printf("# the check before the walk (listFiles + findUnwritableFiles), not in the ratio: %.0f ms\n",
                median(check));
    return median(ratios(ours, plain));
}

// --- the journaled command path ----------------------------------------------------------------------------------

// The command's work once its checks have passed, as FolderCommand::run does it: the record, the walk in recorded
// batches, the registry update with the record's removal. The verifier (made by the command, with or without a
// record) is made once beforehand, and the plan (the command's check) is taken outside the timed part, as the plain
// walk's check is. Encryptions and decryptions alternate, so the registry row comes and goes.
class JournaledCommandRun
{
public:
    explicit JournaledCommandRun(const QString& folder) : folder(folder)
    {
        verifier = PasswordVerifier::create(QStringLiteral("基准测试 benchmark"));
        if (verifier.isEmpty()) {
            fail("cannot make a verifier");
        }
    }

    void setFiles(const QStringList& listed)
    {
        files = listed;
        prepare();
    }

    // The check before the walk, outside the timed part as the plain walk's is: the plain walk between two commands
    // changes the files too, so the plan's fingerprints are taken anew each time.
    void prepare()
    {
        plan = JournaledWalk::plan(FolderCipher::walkRoot(folder), files, key);
        if (!plan.unopenable.isEmpty()) {
            fail("a file the journaled walk cannot open");
        }
        recorded = RecordedCommand::recordOf(plan.files);
    }

    // One command over the planned files; `progress` sees the walk as the command's dialog does.
    void run(JournaledWalk::Flush flush, const JournaledWalk::Progress& progress = {})
    {
        const CommandJournal::Kind kind = encryptNext ? CommandJournal::Kind::Encrypt : CommandJournal::Kind::Decrypt;
        encryptNext = !encryptNext;
        JournaledWalk::Options options;
        options.flush = flush;
        CommandJournal journal;
        journal.setFlushToDisk(flush != JournaledWalk::Flush::None);
        const std::optional<qint64> id = journal.begin(folder,
                                                       {},
                                                       kind,
                                                       verifier,
                                                       recorded,
                                                       {plan.files.size(), 0},
                                                       options.chunkSize,
                                                       options.pageSize);
        if (!id) {
            fail("the journal refused to begin");
        }
        const RecordedCommand command{journal,
                                      *id,
                                      folder,
                                      kind == CommandJournal::Kind::Encrypt ? FolderCommand::Kind::Encrypt
                                                                            : FolderCommand::Kind::Decrypt,
                                      plan.files,
                                      options,
                                      {}};
        if (!command.complete(key, {}, false, progress).completed()) {
            fail("the journaled command did not complete");
        }
    }

private:
    QString folder;
    QString verifier;
    QStringList files;
    JournaledWalk::Plan plan;
    QList<CommandJournal::File> recorded;
    bool encryptNext = true;
};

struct JournalFigures
{
    double overhead = 0; // journaled, without flushing / plain
    double fileSystemFlush = 0;
    double eachFileFlush = 0;
};

// Every step in every round, each round in another order.
void inRotation(int round, const std::vector<std::function<void()>>& steps)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[(i + static_cast<size_t>(round)) % steps.size()]();
    }
}

void printJournalTimes(const char* what,
                       const std::vector<double>& plain,
                       const std::vector<double>& none,
                       const std::vector<double>& fileSystem,
                       const std::vector<double>& eachFile)
{
    std::printf("# journaled, %s, median of %d runs: plain walk %.0f ms, journaled %.0f ms, with syncfs per batch "
                "%.0f ms, with fdatasync per file %.0f ms\n",
                what,
                rounds(),
                median(plain),
                median(none),
                median(fileSystem),
                median(eachFile));
    std::printf("# journaled, %s, journaled / plain per round: %s\n", what, joined(ratios(none, plain)).c_str());
}

JournalFigures benchJournalLarge(const QString& folder)
{
    const QString path = folder + QStringLiteral("/journal-large.bin");
    {
        std::vector<unsigned char> block(plainChunk);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            fail("cannot create the large file");
        }
        for (qint64 written = 0; written < largeFileSize; written += static_cast<qint64>(block.size())) {
            fill(block.data(), block.size(), static_cast<unsigned long long>(written) + 7);
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
                fail("cannot write the large file");
            }
        }
        ::close(fd);
    }
    settle();
    JournaledCommandRun command(folder);
    command.setFiles({path});

    std::vector<double> plain, none, fileSystem, eachFile;
    const auto timed = [](std::vector<double>& into, const std::function<void()>& work) {
        QElapsedTimer timer;
        timer.start();
        work();
        into.push_back(timer.nsecsElapsed() / 1e6);
        settle();
    };
    const std::vector<std::function<void()>> steps = {
        [&] {
            timed(plain, [&] {
                if (!FolderCipher::transformFiles({path}, key).ok()) {
                    fail("the plain walk over the large file");
                }
            });
        },
        [&] {
            command.prepare();
            timed(none, [&] { command.run(JournaledWalk::Flush::None); });
        },
        [&] {
            command.prepare();
            timed(fileSystem, [&] { command.run(JournaledWalk::Flush::FileSystem); });
        },
        [&] {
            command.prepare();
            timed(eachFile, [&] { command.run(JournaledWalk::Flush::EachFile); });
        },
    };
    inRotation(0, steps);
    plain.clear();
    none.clear();
    fileSystem.clear();
    eachFile.clear();
    for (int round = 0; round < rounds(); ++round) {
        inRotation(round, steps);
    }
    QFile::remove(path);
    printJournalTimes("1 GiB file", plain, none, fileSystem, eachFile);
    return {median(ratios(none, plain)), median(ratios(fileSystem, plain)), median(ratios(eachFile, plain))};
}

JournalFigures benchJournalSmall(const QString& folder)
{
    const QString root = folder + QStringLiteral("/journal-tree");
    makeSmallFiles(root);
    settle();
    JournaledCommandRun command(root);
    command.setFiles(FolderCipher::listFiles(root));

    QWidget window;
    window.resize(560, 366);
    window.show();
    QCoreApplication::processEvents();

    std::vector<double> plain, none, fileSystem, eachFile;
    // Both as the encrypt command runs them: the count, a window-modal dialog over it, the listing, the walk.
    const auto timedWithDialog = [&window, &root](std::vector<double>& into,
                                                  const std::function<void(QProgressDialog&)>& work) {
        QElapsedTimer timer;
        timer.start();
        const int count = FolderCipher::countFiles(root);
        QProgressDialog progress(QStringLiteral("加密中..."), QStringLiteral("取消"), 0, count, &window);
        progress.setWindowModality(Qt::WindowModal);
        progress.setMinimumDuration(0);
        progress.show();
        work(progress);
        into.push_back(timer.nsecsElapsed() / 1e6);
        settle();
    };
    const auto journaled = [&](JournaledWalk::Flush flush, QProgressDialog& progress) {
        if (FolderCipher::listFiles(root).size() != smallFileCount) {
            fail("the listing of the small files");
        }
        command.run(flush, [&progress](const JournaledWalk::Report& report) {
            progress.setValue(static_cast<int>(report.done));
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        });
    };
    const std::vector<std::function<void()>> steps = {
        [&] {
            timedWithDialog(plain, [&](QProgressDialog& progress) {
                if (!FolderCipher::transformFolder(root, key, &progress).ok()) {
                    fail("the plain walk over the small files");
                }
            });
        },
        [&] {
            command.prepare();
            timedWithDialog(none, [&](QProgressDialog& p) { journaled(JournaledWalk::Flush::None, p); });
        },
        [&] {
            command.prepare();
            timedWithDialog(fileSystem, [&](QProgressDialog& p) { journaled(JournaledWalk::Flush::FileSystem, p); });
        },
        [&] {
            command.prepare();
            timedWithDialog(eachFile, [&](QProgressDialog& p) { journaled(JournaledWalk::Flush::EachFile, p); });
        },
    };
    inRotation(0, steps);
    plain.clear();
    none.clear();
    fileSystem.clear();
    eachFile.clear();
    for (int round = 0; round < rounds(); ++round) {
        inRotation(round, steps);
    }
    QDir(root).removeRecursively();
    printJournalTimes("20000 files of 4 KiB", plain, none, fileSystem, eachFile);
    return {median(ratios(none, plain)), median(ratios(fileSystem, plain)), median(ratios(eachFile, plain))};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) {
        return peakChild(QFile::decodeName(argv[2]));
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);

    const QString base =
        qEnvironmentVariableIsEmpty("QUILL_BENCH_DIR") ? QDir::tempPath() : qEnvironmentVariable("QUILL_BENCH_DIR");
    QTemporaryDir work(base + QStringLiteral("/quill-bench-XXXXXX"));
    if (!work.isValid()) {
        fail("cannot create the work folder");
    }

    const bool journalOnly = argc == 2 && std::strcmp(argv[1], "--journal") == 0;
    LargeFileFigures large;
    double small = 0;
    if (!journalOnly) {
        large = benchLargeFile(work.path());
        small = benchSmallFiles(work.path());
    }
    // The progress record lives in the work folder's own Mdata.
    if (!RegistryDatabase::open(work.filePath(QStringLiteral("Mdata")))) {
        fail("cannot open the benchmark's Mdata");
    }
    const JournalFigures journalLarge = benchJournalLarge(work.path());
    const JournalFigures journalSmall = benchJournalSmall(work.path());

    if (!journalOnly) {
        std::printf("large_file_ratio: %.2f\n", large.ratio);
        std::printf("small_files_ratio: %.2f\n", small);
        std::printf("large_file_peak_mib: %.0f\n", std::ceil(large.peakMib));
    }
    std::printf("journal_overhead_large: %.2f\n", journalLarge.overhead);
    std::printf("journal_overhead_small: %.2f\n", journalSmall.overhead);
    std::printf("journal_flush_syncfs_large: %.2f\n", journalLarge.fileSystemFlush);
    std::printf("journal_flush_syncfs_small: %.2f\n", journalSmall.fileSystemFlush);
    std::printf("journal_flush_fdatasync_large: %.2f\n", journalLarge.eachFileFlush);
    std::printf("journal_flush_fdatasync_small: %.2f\n", journalSmall.eachFileFlush);
    return 0;
}
