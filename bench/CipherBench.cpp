// Measures the folder cipher against plain POSIX code doing the same work, in one run on the same data, each round
// running every step of a case in turn (a ratio is the median over the rounds of ours / baseline within a round). The
// baselines are what a user could run instead: the pread / XOR / pwrite loop on one thread (in 1 MiB chunks, and in the
// chunk a sweep finds fastest), and the same loop on every core the process may use, over files and over the chunks of
// the files, each also followed by one syncfs (the durable baseline). The goals compare the command line as it ships
// (a process of its own, its fixed cost taken as that of a command on a folder of one file in the same round and
// subtracted) and the command path unflushed with the faster of the parallel loops. The cases:
//   1. one 1 GiB file: besides the goals, FolderCipher::transformFile against the plain loop in 1 MiB chunks, the
//      command path against the single-thread loops, the peak memory of a process that does nothing but
//      transformFile;
//   2. 20,000 files of 4 KiB in nested folders: besides the goals, countFiles and transformFolderWithDialog with a
//      real window-modal QProgressDialog (offscreen platform) against the plain loop; the command path with such a
//      dialog, without flushing and with the shipped flush, against the fastest loop (with one syncfs);
//   3. 2,000 files of 1 MiB: the command path with the shipped flush against the fastest loop and one syncfs;
//   4. mixed: 1,000 files of 1 KiB to 8 MiB: the goals;
//   5. 300,000 files of 100 bytes in nested folders: the goals, the command path unflushed against the fastest
//      loop, and the memory: the peak of a fresh process that runs the command path unflushed, at 100,000 files and
//      at 1,000,000 (QUILL_BENCH_MEMORY_FILES), in bytes a file between the two.
// The last lines are the figures, as `name: value`.
#include "cipher/FolderCipher.h"
#include "cipher/JournaledWalk.h"
#include "cipher/XorCipher.h"
#include "commands/JournaledCommand.h"
#include "platform/UsableCores.h"
#include "registry/CommandJournal.h"
#include "registry/PasswordVerifier.h"
#include "registry/RegistryDatabase.h"
#include "ui/ProgressDialogWalk.h"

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
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 mib = 1024 * 1024;
constexpr qint64 largeFileSize = 1024 * mib;
constexpr int smallFileCount = 20000;
constexpr int smallFileSize = 4096;
constexpr int mediumFileCount = 2000;
constexpr qint64 mediumFileSize = mib;
constexpr int manyFileCount = 300000;
constexpr int manyFileSize = 100;
constexpr int mixedFileCount = 1000;
// The memory's slope: the peak memory of the command path from this many files to memoryFileCount().
constexpr int memoryFileStart = 100000;
constexpr int memoryFileCountDefault = 1000000;
constexpr size_t plainChunk = 1024 * 1024;
constexpr size_t largestSweptChunk = 8 * 1024 * 1024;

const QByteArray key = FolderCipher::deriveKey(QStringLiteral("基准测试 benchmark"));

int rounds()
{
    const int fromEnvironment = qEnvironmentVariableIntValue("QUILL_BENCH_ROUNDS");
    return fromEnvironment > 0 ? fromEnvironment : 5;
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

void fail(const char* what)
{
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::exit(1);
}

// The XOR of every loop here is the product's own (XorCipher::transform: 16-byte vectors at -O2), so that the
// comparison is about the file handling around it, not about a byte loop that a careful engineer would not write.
void plainXor(unsigned char* data, size_t length)
{
    XorCipher::transform(reinterpret_cast<char*>(data), static_cast<qint64>(length), key);
}

// A buffer for a plain loop, starting at a page boundary. Where a buffer starts a few bytes off one (as a large
// std::vector does: 16 bytes past the page that malloc maps for it), the kernel's copies between it and the page cache
// can be much slower: on the AMD EPYC of our machines, pread and pwrite in 1 MiB chunks took 2.3 times as long at 8 to
// 24 bytes past a page boundary, and again at 16 before one, as at 0 or 32 and more. A baseline must not pay that.
struct PageAlignedBuffer
{
    explicit PageAlignedBuffer(size_t size)
        : bytes(static_cast<unsigned char*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096)), &std::free),
          size(size)
    {
        if (!bytes) {
            fail("no memory for a buffer");
        }
        std::memset(bytes.get(), 0, size);
    }
    unsigned char* data() const { return bytes.get(); }

    std::unique_ptr<unsigned char, decltype(&std::free)> bytes;
    size_t size;
};

bool plainTransform(const char* path, const PageAlignedBuffer& buffer)
{
    const int fd = ::open(path, O_RDWR);
    if (fd < 0) {
        return false;
    }
    off_t offset = 0;
    bool ok = true;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size, offset);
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

// The fastest plain loop: pread, XOR, pwrite in `chunk` bytes, ending at the first short read (the end of a regular
// file), so that a small file costs open, pread, pwrite, close.
bool fastPlainTransform(const char* path, unsigned char* buffer, size_t chunk)
{
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    off_t offset = 0;
    bool ok = true;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, chunk, offset);
        if (got < 0) {
            ok = false;
            break;
        }
        plainXor(buffer, static_cast<size_t>(got));
        if (got > 0 && ::pwrite(fd, buffer, static_cast<size_t>(got), offset) != got) {
            ok = false;
            break;
        }
        offset += got;
        if (static_cast<size_t>(got) < chunk) {
            break;
        }
    }
    ::close(fd);
    return ok;
}

// One flush of everything the file system holds of the folder, as a plain program that wants its data on the disk
// would end.
void syncFileSystemOf(const QString& folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) {
        fail("syncfs");
    }
    ::close(fd);
}

double elapsedMs(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return timer.nsecsElapsed() / 1e6;
}

// Every step in every round, each round in another order, with the page cache's dirty pages written out between two
// steps (outside the timing), so that no step pays for what the one before left in the cache.
void inRotation(int round, const std::vector<std::function<void()>>& steps)
{
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[(i + static_cast<size_t>(round)) % steps.size()]();
        settle();
    }
}

void writeFile(const QString& path, qint64 size, unsigned long long seed)
{
    std::vector<unsigned char> block(static_cast<size_t>(qMin<qint64>(size, plainChunk)));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("cannot create a file");
    }
    for (qint64 written = 0; written < size; written += static_cast<qint64>(block.size())) {
        fill(block.data(), block.size(), seed + static_cast<unsigned long long>(written));
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            fail("cannot write a file");
        }
    }
    ::close(fd);
}

// Files number `from` to `to` - 1 below `root`, file i of sizeOf(i) bytes, `perFolder` to a folder, the folders nested
// ten to a level; their paths. A tree made with `to` = n grows by the same call with `from` = n.
std::vector<std::string>
makeTree(const QString& root, int from, int to, const std::function<qint64(int)>& sizeOf, int perFolder)
{
    std::vector<std::string> paths;
    paths.reserve(static_cast<size_t>(to - from));
    QString folder;
    for (int i = from; i < to; ++i) {
        if (i == from || i % perFolder == 0) {
            const int leaf = i / perFolder;
            folder = root + QStringLiteral("/d%1/s%2/t%3").arg(leaf / 100).arg(leaf / 10 % 10).arg(leaf % 10);
            if (!QDir().mkpath(folder)) {
                fail("cannot create a folder");
            }
        }
        const QString path = folder + QStringLiteral("/file%1.dat").arg(i);
        writeFile(path, sizeOf(i), static_cast<unsigned long long>(i) * 977 + 1);
        paths.push_back(QFile::encodeName(path).toStdString());
    }
    return paths;
}

// `count` files of `size` bytes below `root`.
std::vector<std::string> makeTree(const QString& root, int count, qint64 size, int perFolder)
{
    return makeTree(
        root,
        0,
        count,
        [size](int) { return size; },
        perFolder);
}

struct PlainLoops
{
    PageAlignedBuffer buffer{largestSweptChunk};
    size_t bestChunk = plainChunk;

    void today(const std::vector<std::string>& paths)
    {
        const PageAlignedBuffer chunk{plainChunk};
        for (const std::string& path : paths) {
            if (!plainTransform(path.c_str(), chunk)) {
                fail("the plain loop");
            }
        }
    }
    void fastest(const std::vector<std::string>& paths, size_t chunk = 0)
    {
        for (const std::string& path : paths) {
            if (!fastPlainTransform(path.c_str(), buffer.data(), chunk ? chunk : bestChunk)) {
                fail("the fastest plain loop");
            }
        }
    }
};

// --- the parallel loops ------------------------------------------------------------------------------------------

// What a careful engineer would write by hand on every core this process may use (usableCores(), as the walk's pool
// counts them): the same pread / XOR / pwrite in page-aligned 1 MiB buffers, a buffer a thread, each thread taking the
// next file of the list, or the next 1 MiB chunk of any file, so that the chunks of one large file are shared out too.
// The list, with each file's chunks, is made beforehand, as the single-thread loops' list is.
struct Chunk
{
    size_t file;
    off_t offset;
};

template <typename Work> void onEveryCore(const Work& work)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < usableCores(); ++t) {
        threads.emplace_back(work);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void parallelOverFiles(const std::vector<std::string>& paths)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    onEveryCore([&] {
        const PageAlignedBuffer buffer{plainChunk};
        for (size_t i = next++; i < paths.size(); i = next++) {
            if (!fastPlainTransform(paths[i].c_str(), buffer.data(), plainChunk)) {
                failed = true;
            }
        }
    });
    if (failed) {
        fail("the parallel loop over files");
    }
}

std::vector<Chunk> chunksOf(const std::vector<std::string>& paths)
{
    std::vector<Chunk> chunks;
    for (size_t file = 0; file < paths.size(); ++file) {
        struct stat info = {};
        if (::stat(paths[file].c_str(), &info) != 0) {
            fail("stat of a file to share out");
        }
        off_t offset = 0;
        do {
            chunks.push_back({file, offset});
            offset += static_cast<off_t>(plainChunk);
        } while (offset < info.st_size);
    }
    return chunks;
}

// A thread keeps the file of its last chunk open while its next chunk is of the same file.
void parallelOverChunks(const std::vector<std::string>& paths, const std::vector<Chunk>& chunks)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    onEveryCore([&] {
        const PageAlignedBuffer buffer{plainChunk};
        size_t openFile = paths.size();
        int fd = -1;
        for (size_t i = next++; i < chunks.size(); i = next++) {
            const Chunk& chunk = chunks[i];
            if (chunk.file != openFile) {
                if (fd >= 0) {
                    ::close(fd);
                }
                openFile = chunk.file;
                fd = ::open(paths[chunk.file].c_str(), O_RDWR | O_CLOEXEC);
            }
            const ssize_t got = fd < 0 ? -1 : ::pread(fd, buffer.data(), plainChunk, chunk.offset);
            if (got < 0) {
                failed = true;
                continue;
            }
            plainXor(buffer.data(), static_cast<size_t>(got));
            if (got > 0 && ::pwrite(fd, buffer.data(), static_cast<size_t>(got), chunk.offset) != got) {
                failed = true;
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
    });
    if (failed) {
        fail("the parallel loop over chunks");
    }
}

// --- the command path --------------------------------------------------------------------------------------------

// What an encryption or decryption runs, as FolderCommand::check and run do it: the listing (FolderCipher::listTree)
// and the check before the walk (JournaledWalk::plan), then the record (CommandJournal::begin), the journaled walk and
// the end (the registry row and the removal of the record in one transaction). The other checks of a command (the
// registry's rows, identities, the disk's free space) and the password verifier (made once here: Argon2id takes the
// same time however many files) are left out. Encryptions and decryptions alternate, so the registry row comes and
// goes.
class CommandPath
{
public:
    explicit CommandPath(const QString& folder) : folder(folder)
    {
        verifier = PasswordVerifier::create(QStringLiteral("基准测试 benchmark"));
        if (verifier.isEmpty()) {
            fail("cannot make a verifier");
        }
    }

    // With `window`, the walk drives a window-modal progress dialog over it, as the command's dialog does.
    void run(JournaledWalk::Flush flush, QWidget* window = nullptr)
    {
        QElapsedTimer phase;
        phase.start();
        std::vector<double>& times = flush == JournaledWalk::Flush::None ? unflushed : flushed;
        const auto lap = [&times, &phase](size_t part) {
            if (times.size() < part + 1) {
                times.resize(part + 1, 0);
            }
            times[part] += phase.nsecsElapsed() / 1e6;
            phase.restart();
        };
        FolderCipher::Tree tree = FolderCipher::listTree(folder);
        lap(0);
        // As the command: the listing's paths move into the plan.
        const JournaledWalk::Plan plan =
            JournaledWalk::plan(FolderCipher::walkRoot(folder), std::move(tree.files), key);
        lap(1);
        if (!plan.unopenable.isEmpty() || tree.folders.isEmpty()) {
            fail("a file the command cannot open");
        }
        const CommandKind kind = encryptNext ? CommandKind::Encrypt : CommandKind::Decrypt;
        encryptNext = !encryptNext;
        JournaledWalk::Options options;
        options.flush = flush;
        CommandJournal journal;
        journal.setFlushToDisk(flush != JournaledWalk::Flush::None);
        const FileIdentity identity = tree.folders.first();
        // As the command: the listing goes once the plan holds its paths.
        tree = FolderCipher::Tree();
        const std::optional<qint64> id = journal.begin(folder,
                                                       identity,
                                                       kind,
                                                       verifier,
                                                       plan.files,
                                                       {plan.files.size(), 0},
                                                       options.chunkSize,
                                                       options.pageSize);
        if (!id) {
            fail("the journal refused to begin");
        }
        lap(2);
        std::unique_ptr<QProgressDialog> progress;
        if (window) {
            progress = std::make_unique<QProgressDialog>(QStringLiteral("加密中..."),
                                                         QStringLiteral("取消"),
                                                         0,
                                                         static_cast<int>(plan.listedDone.last()),
                                                         window);
            progress->setWindowModality(Qt::WindowModal);
            progress->setMinimumDuration(0);
            progress->show();
        }
        const RecordedCommand command{journal, *id, folder, kind, plan.files, options, identity};
        QProgressDialog* dialog = progress.get();
        double walked = 0;
        const auto report = [dialog, &walked, &phase](const JournaledWalk::Report& at) {
            if (dialog) {
                dialog->setValue(static_cast<int>(at.done));
                QCoreApplication::processEvents(QEventLoop::AllEvents);
            }
            // The last report comes as the walk ends: what follows is the end of the command.
            walked = phase.nsecsElapsed() / 1e6;
        };
        if (!command.complete(key, {}, false, report).completed()) {
            fail("the command did not complete");
        }
        const double total = phase.nsecsElapsed() / 1e6;
        times.resize(5, 0);
        times[3] += walked;
        times[4] += total - walked;
        ++(flush == JournaledWalk::Flush::None ? unflushedRuns : flushedRuns);
    }

    // Where the time of the runs so far went, on average: listing, check, record, walk, end.
    void printParts(const char* what, FILE* out = stdout) const
    {
        const char* names[] = {"listing", "check (plan)", "record begun", "walk", "end"};
        for (const bool none : {true, false}) {
            const std::vector<double>& times = none ? unflushed : flushed;
            const int runs = none ? unflushedRuns : flushedRuns;
            if (runs == 0) {
                continue;
            }
            std::string text;
            for (size_t i = 0; i < times.size() && i < 5; ++i) {
                char part[64];
                std::snprintf(part, sizeof part, "%s%s %.0f ms", text.empty() ? "" : ", ", names[i], times[i] / runs);
                text += part;
            }
            std::fprintf(out,
                         "# %s, command path %s, mean of %d runs: %s\n",
                         what,
                         none ? "unflushed" : "as shipped",
                         runs,
                         text.c_str());
        }
    }

    void forgetParts()
    {
        unflushed.clear();
        flushed.clear();
        unflushedRuns = flushedRuns = 0;
    }

private:
    QString folder;
    QString verifier;
    bool encryptNext = true;
    std::vector<double> unflushed, flushed; // per part, summed
    int unflushedRuns = 0, flushedRuns = 0;
};

// Child process: the command path once on the folder, with a database of its own; prints its peak resident memory
// before and after, in KiB.
int peakCommandChild(const QString& folder, const QString& database)
{
    if (!RegistryDatabase::open(database)) {
        return 1;
    }
    const long before = statusKib("VmHWM");
    CommandPath command(folder);
    command.run(JournaledWalk::Flush::None);
    std::printf("%ld %ld\n", before, statusKib("VmHWM"));
    command.printParts("the child", stderr);
    return 0;
}

// Runs this program again with `arguments`; its two numbers (KiB).
std::pair<double, double> childPeak(const QStringList& arguments)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForFinished(1800000) || child.exitCode() != 0) {
        fail("a peak memory child");
    }
    const QList<QByteArray> peak = child.readAllStandardOutput().trimmed().split(' ');
    if (peak.size() != 2) {
        fail("a peak memory child's output");
    }
    return {peak.at(0).toDouble(), peak.at(1).toDouble()};
}

struct Figures
{
    std::vector<std::pair<std::string, std::string>> lines;
    void add(const char* name, double value, const char* format = "%.2f")
    {
        char text[64];
        std::snprintf(text, sizeof text, format, value);
        lines.emplace_back(name, text);
    }
};

struct Series
{
    const char* name;
    std::vector<double> times;
};

void printTimes(const char* what, const std::vector<Series>& series)
{
    std::string text;
    for (const Series& s : series) {
        char part[128];
        std::snprintf(part, sizeof part, "%s%s %.0f ms", text.empty() ? "" : ", ", s.name, median(s.times));
        text += part;
    }
    std::printf("# %s, median of %d rounds: %s\n", what, rounds(), text.c_str());
}

void printRatios(const char* what, const std::vector<double>& ours, const std::vector<double>& plain)
{
    std::printf("# %s per round: %s\n", what, joined(ratios(ours, plain)).c_str());
}

// --- the goals ---------------------------------------------------------------------------------------------------

// The command as a user runs it, a process of its own: `quillbox-cli encrypt` and then `decrypt` on the folder with
// --password-stdin, each timed (Qt's start, Mdata opened, the lock, the password's Argon2id hash, every check, the walk
// with the shipped flush, the end). Each run is an encryption followed at once by its decryption, so that the files
// are as the decryption's check expects whatever the other steps do to them between two runs; a run's time is the
// mean of the two. Its Mdata is in a folder of the work folder, so on the same file system as the data; the program
// refuses to keep Mdata in the temporary folder, so the child is told another one (the benchmark's data is meant to
// go away).
class ShippedCommand
{
public:
    ShippedCommand(const QString& work, const QString& folder)
        : folder(folder), home(work + QStringLiteral("/cli-home"))
    {
        QDir().mkpath(home);
        QDir().mkpath(work + QStringLiteral("/cli-tmp"));
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), work + QStringLiteral("/cli-tmp"));
    }

    static QString program()
    {
        const QString fromEnvironment = qEnvironmentVariable("QUILL_BENCH_CLI");
        return fromEnvironment.isEmpty()
                   ? QCoreApplication::applicationDirPath() + QStringLiteral("/../cli/quillbox-cli")
                   : fromEnvironment;
    }

    double run()
    {
        const double encrypted = elapsedMs([&] { once(QStringLiteral("encrypt")); });
        settle();
        const double decrypted = elapsedMs([&] { once(QStringLiteral("decrypt")); });
        return (encrypted + decrypted) / 2;
    }

private:
    void once(const QString& command)
    {
        QProcess child;
        child.setWorkingDirectory(home);
        child.setProcessEnvironment(environment);
        child.start(program(), {command, folder, QStringLiteral("--password-stdin")});
        if (!child.waitForStarted()) {
            fail("quillbox-cli did not start (build it, or set QUILL_BENCH_CLI)");
        }
        child.write(QStringLiteral("基准测试 benchmark\n").toUtf8());
        child.closeWriteChannel();
        if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            std::fprintf(stderr, "%s", child.readAllStandardError().constData());
            std::fprintf(stderr, "%s", child.readAllStandardOutput().constData());
            fail("quillbox-cli did not complete");
        }
    }

    QString folder;
    QString home;
    QProcessEnvironment environment;
};

// The steps behind the goals on one tree, run in the case's own rotation: the plain loop on every core over files and
// over chunks, each also followed by one syncfs; the command line as shipped on the tree and on a folder of one file
// beside it (its fixed cost); the command path unflushed on both. A goal is the median over the rounds of that
// round's (command on the tree - command on one file) / the faster of the two parallel loops.
class Goals
{
public:
    Goals(const char* name,
          const QString& work,
          const QString& root,
          const std::vector<std::string>& files,
          CommandPath& path)
        : name(name), root(root), files(files), chunks(chunksOf(files)), path(path),
          oneFolder(work + QStringLiteral("/one-") + QLatin1String(name)), onePath(oneFolder), shipped(work, root),
          shippedOne(work, oneFolder)
    {
        QDir().mkpath(oneFolder);
        writeFile(oneFolder + QStringLiteral("/one.dat"), 4096, 5);
    }

    void addSteps(std::vector<std::function<void()>>& steps)
    {
        steps.push_back([this] { overFiles.times.push_back(elapsedMs([this] { parallelOverFiles(files); })); });
        steps.push_back(
            [this] { overChunks.times.push_back(elapsedMs([this] { parallelOverChunks(files, chunks); })); });
        steps.push_back([this] {
            overFilesSynced.times.push_back(elapsedMs([this] {
                parallelOverFiles(files);
                syncFileSystemOf(root);
            }));
        });
        steps.push_back([this] {
            overChunksSynced.times.push_back(elapsedMs([this] {
                parallelOverChunks(files, chunks);
                syncFileSystemOf(root);
            }));
        });
        steps.push_back([this] { command.times.push_back(shipped.run()); });
        steps.push_back([this] { commandOne.times.push_back(shippedOne.run()); });
        steps.push_back(
            [this] { unflushed.times.push_back(elapsedMs([this] { path.run(JournaledWalk::Flush::None); })); });
        steps.push_back(
            [this] { unflushedOne.times.push_back(elapsedMs([this] { onePath.run(JournaledWalk::Flush::None); })); });
    }

    void forget()
    {
        for (Series* s : {&overFiles,
                          &overChunks,
                          &overFilesSynced,
                          &overChunksSynced,
                          &command,
                          &commandOne,
                          &unflushed,
                          &unflushedOne}) {
            s->times.clear();
        }
    }

    ~Goals() { QDir(oneFolder).removeRecursively(); }

    const std::vector<double>& unflushedTimes() const { return unflushed.times; }

    void report(const char* what, Figures& figures) const
    {
        char title[160];
        std::snprintf(title, sizeof title, "%s, the goals (%d threads in the parallel loops)", what, usableCores());
        printTimes(
            title,
            {overFiles, overChunks, overFilesSynced, overChunksSynced, command, commandOne, unflushed, unflushedOne});
        std::vector<double> durable, durableWhole, unflushedNet, unflushedWhole;
        for (size_t r = 0; r < command.times.size(); ++r) {
            const double synced = std::min(overFilesSynced.times[r], overChunksSynced.times[r]);
            const double loop = std::min(overFiles.times[r], overChunks.times[r]);
            durable.push_back((command.times[r] - commandOne.times[r]) / synced);
            durableWhole.push_back(command.times[r] / synced);
            unflushedNet.push_back((unflushed.times[r] - unflushedOne.times[r]) / loop);
            unflushedWhole.push_back(unflushed.times[r] / loop);
        }
        std::printf("# %s, (command line as shipped - on one file) / (faster parallel loop + syncfs) per round: %s\n",
                    what,
                    joined(durable).c_str());
        std::printf("# %s, the same with the fixed cost left in (the whole process): %s (median %.2f)\n",
                    what,
                    joined(durableWhole).c_str(),
                    median(durableWhole));
        std::printf("# %s, (command path unflushed - on one file) / faster parallel loop per round: %s\n",
                    what,
                    joined(unflushedNet).c_str());
        std::printf("# %s, the same with the fixed cost left in: %s (median %.2f)\n",
                    what,
                    joined(unflushedWhole).c_str(),
                    median(unflushedWhole));
        const std::string prefix = name;
        figures.add((prefix + "_durable_vs_parallel").c_str(), median(durable));
        figures.add((prefix + "_unflushed_vs_parallel").c_str(), median(unflushedNet));
        figures.add((prefix + "_fixed_cost_ms").c_str(), median(commandOne.times), "%.0f");
    }

private:
    const char* name;
    QString root;
    const std::vector<std::string>& files;
    std::vector<Chunk> chunks;
    CommandPath& path;
    QString oneFolder;
    CommandPath onePath;
    ShippedCommand shipped, shippedOne;
    Series overFiles{"parallel loop over files", {}}, overChunks{"parallel loop over chunks", {}};
    Series overFilesSynced{"parallel loop over files + syncfs", {}};
    Series overChunksSynced{"parallel loop over chunks + syncfs", {}};
    Series command{"command line as shipped", {}}, commandOne{"command line on one file", {}};
    Series unflushed{"command path unflushed", {}}, unflushedOne{"command path unflushed on one file", {}};
};

// --- the cases ---------------------------------------------------------------------------------------------------

void benchLarge(const QString& work, PlainLoops& loops, Figures& figures)
{
    const QString folder = work + QStringLiteral("/large");
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/large.bin");
    writeFile(path, largeFileSize, 7);
    const std::vector<std::string> file = {QFile::encodeName(path).toStdString()};
    settle();

    // The sweep: every chunk size in every round, the sizes in another order each round.
    std::vector<size_t> chunks;
    for (size_t chunk = 64 * 1024; chunk <= largestSweptChunk; chunk *= 2) {
        chunks.push_back(chunk);
    }
    std::vector<std::vector<double>> swept(chunks.size());
    std::vector<std::function<void()>> sweepSteps;
    for (size_t i = 0; i < chunks.size(); ++i) {
        sweepSteps.push_back([&, i] { swept[i].push_back(elapsedMs([&] { loops.fastest(file, chunks[i]); })); });
    }
    for (int round = 0; round < rounds(); ++round) {
        inRotation(round, sweepSteps);
    }
    size_t best = 0;
    std::string sweep;
    for (size_t i = 0; i < chunks.size(); ++i) {
        best = median(swept[i]) < median(swept[best]) ? i : best;
        char part[64];
        std::snprintf(part,
                      sizeof part,
                      "%s%zu KiB %.0f ms",
                      sweep.empty() ? "" : ", ",
                      chunks[i] / 1024,
                      median(swept[i]));
        sweep += part;
    }
    loops.bestChunk = chunks[best];
    std::printf("# plain loop over the 1 GiB file by chunk size, median of %d rounds: %s\n", rounds(), sweep.c_str());

    CommandPath command(folder);
    Goals goals("large", work, folder, file, command);
    Series today{"plain loop in 1 MiB chunks", {}}, transformFile{"FolderCipher::transformFile", {}};
    Series fastest{"fastest plain loop", {}};
    Series durable{"command path as shipped", {}}, fastestSynced{"fastest plain loop + syncfs", {}};
    std::vector<std::function<void()>> steps = {
        [&] { today.times.push_back(elapsedMs([&] { loops.today(file); })); },
        [&] {
            transformFile.times.push_back(elapsedMs([&] {
                if (!FolderCipher::transformFile(path, key)) {
                    fail("transformFile on the large file");
                }
            }));
        },
        [&] { fastest.times.push_back(elapsedMs([&] { loops.fastest(file); })); },
        [&] { durable.times.push_back(elapsedMs([&] { command.run(JournaledWalk::defaultFlush); })); },
        [&] {
            fastestSynced.times.push_back(elapsedMs([&] {
                loops.fastest(file);
                syncFileSystemOf(folder);
            }));
        },
    };
    goals.addSteps(steps);
    const std::vector<double>& journaled = goals.unflushedTimes();
    // The file was just written, so the caches are warm: no round is left uncounted.
    for (int round = 0; round < rounds(); ++round) {
        inRotation(round, steps);
    }
    const std::pair<double, double> peak = childPeak({QStringLiteral("--peak"), path});
    QFile::remove(path);

    printTimes("1 GiB file", {today, transformFile, fastest, durable, fastestSynced});
    command.printParts("1 GiB file");
    goals.report("1 GiB file", figures);
    printRatios("1 GiB file, transformFile / plain loop in 1 MiB chunks", transformFile.times, today.times);
    printRatios("1 GiB file, command path unflushed / fastest plain loop", journaled, fastest.times);
    printRatios("1 GiB file, command path as shipped / fastest plain loop + syncfs",
                durable.times,
                fastestSynced.times);
    std::printf("# peak memory of a process that ran transformFile on the 1 GiB file: %.1f MiB (%.1f MiB before it)\n",
                peak.second / 1024,
                peak.first / 1024);
    figures.add("best_plain_chunk_kib", static_cast<double>(loops.bestChunk / 1024), "%.0f");
    figures.add("large_file_ratio", median(ratios(transformFile.times, today.times)));
    figures.add("large_file_peak_mib", std::ceil(peak.second / 1024), "%.0f");
    figures.add("journal_overhead_large", median(ratios(journaled, fastest.times)));
    figures.add("durable_large", median(ratios(durable.times, fastestSynced.times)));
}

void benchSmall(const QString& work, PlainLoops& loops, Figures& figures)
{
    const QString root = work + QStringLiteral("/small");
    const std::vector<std::string> files = makeTree(root, smallFileCount, smallFileSize, 100);
    settle();

    QWidget window;
    window.resize(560, 366);
    window.show();
    QCoreApplication::processEvents();

    CommandPath command(root);
    Goals goals("small", work, root, files, command);
    Series today{"plain loop", {}}, walk{"count + dialog + transformFolder", {}};
    Series fastest{"fastest plain loop", {}}, journaled{"command path unflushed, with a dialog", {}};
    Series durable{"command path as shipped", {}}, fastestSynced{"fastest plain loop + syncfs", {}};
    std::vector<std::function<void()>> steps = {
        [&] { today.times.push_back(elapsedMs([&] { loops.today(files); })); },
        [&] {
            walk.times.push_back(elapsedMs([&] {
                // What the encrypt command did before it kept a record: count, a window-modal dialog, the walk.
                const int count = FolderCipher::countFiles(root);
                QProgressDialog progress(QStringLiteral("加密中..."), QStringLiteral("取消"), 0, count, &window);
                progress.setWindowModality(Qt::WindowModal);
                progress.setMinimumDuration(0);
                progress.show();
                const FolderCipher::WalkResult result = transformFolderWithDialog(root, key, &progress);
                if (count != smallFileCount || !result.ok() || result.transformed != smallFileCount) {
                    fail("transformFolder over the small files");
                }
            }));
        },
        [&] { fastest.times.push_back(elapsedMs([&] { loops.fastest(files); })); },
        [&] { journaled.times.push_back(elapsedMs([&] { command.run(JournaledWalk::Flush::None, &window); })); },
        [&] { durable.times.push_back(elapsedMs([&] { command.run(JournaledWalk::defaultFlush, &window); })); },
        [&] {
            fastestSynced.times.push_back(elapsedMs([&] {
                loops.fastest(files);
                syncFileSystemOf(root);
            }));
        },
    };
    goals.addSteps(steps);
    // A first round warms up the dialog's fonts and styles and the caches; it is not counted.
    inRotation(0, steps);
    for (Series* s : {&today, &walk, &fastest, &journaled, &durable, &fastestSynced}) {
        s->times.clear();
    }
    goals.forget();
    command.forgetParts();
    for (int round = 0; round < rounds(); ++round) {
        inRotation(round, steps);
    }
    QDir(root).removeRecursively();

    printTimes("20000 files of 4 KiB", {today, walk, fastest, journaled, durable, fastestSynced});
    command.printParts("20000 files");
    goals.report("20000 files", figures);
    printRatios("20000 files, count + dialog + transformFolder / plain loop", walk.times, today.times);
    printRatios("20000 files, command path unflushed / fastest plain loop", journaled.times, fastest.times);
    printRatios("20000 files, command path as shipped / fastest plain loop + syncfs",
                durable.times,
                fastestSynced.times);
    figures.add("small_files_ratio", median(ratios(walk.times, today.times)));
    figures.add("journal_overhead_small", median(ratios(journaled.times, fastest.times)));
    figures.add("durable_small", median(ratios(durable.times, fastestSynced.times)));
}

void benchMedium(const QString& work, PlainLoops& loops, Figures& figures)
{
    const QString root = work + QStringLiteral("/medium");
    const std::vector<std::string> files = makeTree(root, mediumFileCount, mediumFileSize, 100);
    settle();
    CommandPath command(root);
    Series durable{"command path as shipped", {}}, fastestSynced{"fastest plain loop + syncfs", {}};
    const std::vector<std::function<void()>> steps = {
        [&] { durable.times.push_back(elapsedMs([&] { command.run(JournaledWalk::defaultFlush); })); },
        [&] {
            fastestSynced.times.push_back(elapsedMs([&] {
                loops.fastest(files);
                syncFileSystemOf(root);
            }));
        },
    };
    for (int round = 0; round < rounds(); ++round) {
        inRotation(round, steps);
    }
    QDir(root).removeRecursively();
    printTimes("2000 files of 1 MiB", {durable, fastestSynced});
    command.printParts("2000 files");
    printRatios("2000 files, command path as shipped / fastest plain loop + syncfs",
                durable.times,
                fastestSynced.times);
    figures.add("durable_medium", median(ratios(durable.times, fastestSynced.times)));
}

// 1,000 files of 1 KiB to 8 MiB, their sizes spread evenly on a log scale (from a fixed seed: the same tree every run).
void benchMixed(const QString& work, PlainLoops& loops, Figures& figures)
{
    const QString root = work + QStringLiteral("/mixed");
    std::vector<qint64> sizes;
    unsigned long long state = 0x6d69786564ull;
    qint64 total = 0;
    for (int i = 0; i < mixedFileCount; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double unit = static_cast<double>(state >> 11) / 9007199254740992.0;
        sizes.push_back(static_cast<qint64>(std::exp(std::log(1024.0) + unit * std::log(8192.0))));
        total += sizes.back();
    }
    const std::vector<std::string> files = makeTree(
        root,
        0,
        mixedFileCount,
        [&](int i) { return sizes[i]; },
        100);
    settle();
    CommandPath command(root);
    Goals goals("mixed", work, root, files, command);
    Series fastest{"fastest plain loop", {}}, fastestSynced{"fastest plain loop + syncfs", {}};
    std::vector<std::function<void()>> steps = {
        [&] { fastest.times.push_back(elapsedMs([&] { loops.fastest(files); })); },
        [&] {
            fastestSynced.times.push_back(elapsedMs([&] {
                loops.fastest(files);
                syncFileSystemOf(root);
            }));
        },
    };
    goals.addSteps(steps);
    for (int round = 0; round < rounds(); ++round) {
        inRotation(round, steps);
    }
    QDir(root).removeRecursively();
    char what[96];
    std::snprintf(what,
                  sizeof what,
                  "mixed, %d files of 1 KiB to 8 MiB (%.0f MiB)",
                  mixedFileCount,
                  total / double(mib));
    printTimes(what, {fastest, fastestSynced});
    command.printParts("mixed");
    goals.report(what, figures);
}

// How many files the memory's slope ends at: QUILL_BENCH_MEMORY_FILES, at least the 300,000 of the case.
int memoryFileCount()
{
    const int fromEnvironment = qEnvironmentVariableIntValue("QUILL_BENCH_MEMORY_FILES");
    return std::max(fromEnvironment > 0 ? fromEnvironment : memoryFileCountDefault, manyFileCount);
}

void benchMany(const QString& work, PlainLoops& loops, Figures& figures)
{
    const QString root = work + QStringLiteral("/many");
    const auto tiny = [](int) { return qint64(manyFileSize); };
    // Each child encrypts with a database of its own, so the rows of this process's commands do not count.
    const QString database = work + QStringLiteral("/child-Mdata");
    const auto peakOf = [&](const QString& folder) {
        const std::pair<double, double> peak = childPeak({QStringLiteral("--peak-command"), folder, database});
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-journal")}) {
            QFile::remove(database + suffix);
        }
        return peak.second;
    };
    // One tree that grows: its peak memory at 100,000 files, the timed rounds at 300,000, the peak again at the end.
    QElapsedTimer making;
    making.start();
    std::vector<std::string> files = makeTree(root, 0, memoryFileStart, tiny, 100);
    settle();
    const double startPeak = peakOf(root);
    const std::vector<std::string> more = makeTree(root, memoryFileStart, manyFileCount, tiny, 100);
    files.insert(files.end(), more.begin(), more.end());
    std::printf("# made %d files of %d bytes in %.1f s (with a child's command path over the first %d)\n",
                manyFileCount,
                manyFileSize,
                making.nsecsElapsed() / 1e9,
                memoryFileStart);
    settle();

    CommandPath command(root);
    Goals goals("many", work, root, files, command);
    Series fastest{"fastest plain loop", {}};
    std::vector<std::function<void()>> steps = {
        [&] { fastest.times.push_back(elapsedMs([&] { loops.fastest(files); })); },
    };
    goals.addSteps(steps);
    for (int round = 0; round < rounds(); ++round) {
        inRotation(round, steps);
    }
    const double manyPeak = peakOf(root);
    const int endCount = memoryFileCount();
    double endPeak = manyPeak;
    if (endCount > manyFileCount) {
        making.restart();
        makeTree(root, manyFileCount, endCount, tiny, 100);
        settle();
        const double made = making.nsecsElapsed() / 1e9;
        making.restart();
        endPeak = peakOf(root);
        std::printf("# %d more files made in %.1f s, the command path over all %d in a child took %.1f s\n",
                    endCount - manyFileCount,
                    made,
                    endCount,
                    making.nsecsElapsed() / 1e9);
    }
    const double bytesPerFile = (endPeak - startPeak) * 1024 / (endCount - memoryFileStart);
    making.restart();
    QDir(root).removeRecursively();
    std::printf("# the tree removed in %.1f s\n", making.nsecsElapsed() / 1e9);

    printTimes("300000 files of 100 bytes", {fastest});
    command.printParts("300000 files");
    goals.report("300000 files", figures);
    printRatios("300000 files, command path unflushed / fastest plain loop", goals.unflushedTimes(), fastest.times);
    std::printf("# peak memory of a process that ran the command path unflushed: %.1f MiB on %d files, %.1f MiB on %d, "
                "%.1f MiB on %d; %.0f bytes a file between %d and %d files\n",
                startPeak / 1024,
                memoryFileStart,
                manyPeak / 1024,
                manyFileCount,
                endPeak / 1024,
                endCount,
                bytesPerFile,
                memoryFileStart,
                endCount);
    figures.add("many_files_ratio", median(ratios(goals.unflushedTimes(), fastest.times)));
    figures.add("many_files_peak_mib", std::ceil(manyPeak / 1024), "%.0f");
    figures.add("many_files_bytes_per_file", bytesPerFile, "%.0f");
}

// For counting system calls (strace -c -f): the fastest plain loop over a folder's files, listed beforehand, on one
// thread or on every core (over files or over chunks).
enum class LoopKind
{
    OneThread,
    OverFiles,
    OverChunks,
};

int plainLoopOnly(const QString& folder, LoopKind kind)
{
    std::vector<std::string> paths;
    for (const QString& path : FolderCipher::listFiles(folder)) {
        paths.push_back(QFile::encodeName(path).toStdString());
    }
    switch (kind) {
    case LoopKind::OneThread:
        PlainLoops().fastest(paths);
        break;
    case LoopKind::OverFiles:
        parallelOverFiles(paths);
        break;
    case LoopKind::OverChunks:
        parallelOverChunks(paths, chunksOf(paths));
        break;
    }
    return 0;
}

} // namespace

// Besides the whole benchmark, for measuring one part in a fresh process:
//   --peak <file>                     transformFile on the file; prints the peak memory (KiB) before and after;
//   --peak-command <folder> <database> the command path on the folder, unflushed, with that database; the same;
//   --plain-loop <folder>             the fastest plain loop over the folder's files (1 MiB chunks);
//   --parallel-loop <folder>          the same on every usable core, each thread taking the next file;
//   --parallel-chunks <folder>        the same, each thread taking the next 1 MiB chunk of any file.
int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) {
        return peakChild(QFile::decodeName(argv[2]));
    }
    if (argc == 3 && std::strcmp(argv[1], "--plain-loop") == 0) {
        return plainLoopOnly(QFile::decodeName(argv[2]), LoopKind::OneThread);
    }
    if (argc == 3 && std::strcmp(argv[1], "--parallel-loop") == 0) {
        return plainLoopOnly(QFile::decodeName(argv[2]), LoopKind::OverFiles);
    }
    if (argc == 3 && std::strcmp(argv[1], "--parallel-chunks") == 0) {
        return plainLoopOnly(QFile::decodeName(argv[2]), LoopKind::OverChunks);
    }
    if (argc == 4 && std::strcmp(argv[1], "--peak-command") == 0) {
        QCoreApplication app(argc, argv);
        return peakCommandChild(QFile::decodeName(argv[2]), QFile::decodeName(argv[3]));
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    // Each case's lines as soon as it is done: the whole run takes minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QElapsedTimer whole;
    whole.start();

    const QString base =
        qEnvironmentVariableIsEmpty("QUILL_BENCH_DIR") ? QDir::tempPath() : qEnvironmentVariable("QUILL_BENCH_DIR");
    QTemporaryDir work(base + QStringLiteral("/quill-bench-XXXXXX"));
    if (!work.isValid()) {
        fail("cannot create the work folder");
    }
    // The commands' records live in the work folder's own Mdata.
    if (!RegistryDatabase::open(work.filePath(QStringLiteral("Mdata")))) {
        fail("cannot open the benchmark's Mdata");
    }

    PlainLoops loops;
    Figures figures;
    // QUILL_BENCH_CASES (for instance "small,many") runs only those cases; the figures of the others are left out.
    const QStringList cases = qEnvironmentVariable("QUILL_BENCH_CASES").split(QLatin1Char(','), Qt::SkipEmptyParts);
    const auto wanted = [&](const char* name) { return cases.isEmpty() || cases.contains(QLatin1String(name)); };
    if (wanted("large")) {
        benchLarge(work.path(), loops, figures);
    }
    if (wanted("small")) {
        benchSmall(work.path(), loops, figures);
    }
    if (wanted("medium")) {
        benchMedium(work.path(), loops, figures);
    }
    if (wanted("mixed")) {
        benchMixed(work.path(), loops, figures);
    }
    if (wanted("many")) {
        benchMany(work.path(), loops, figures);
    }

    std::printf("# the whole run took %.0f s\n", whole.nsecsElapsed() / 1e9);
    for (const auto& [name, value] : figures.lines) {
        std::printf("%s: %s\n", name.c_str(), value.c_str());
    }
    return 0;
}
