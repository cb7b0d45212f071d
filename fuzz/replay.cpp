// SPDX-License-Identifier: MIT
// Runs the fuzz driver over files without libFuzzer: CTest feeds each reader its seed corpus
// and its regression inputs this way in every build, the sanitized and the cross-built ones
// included, so a seed or an earlier find that crashes, leaks or hangs fails the suite.
//
//   replay_<name> <file or folder>...
//
// Folders are walked recursively in name order. The exit status is 1 when no input was found
// (a missing corpus must not pass as a clean run).
#include <QDirIterator>
#include <QFile>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

QStringList inputsOf(const QString &path)
{
    if (!QFileInfo(path).isDir())
        return { path };
    QStringList files;
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    files.sort();
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    // The driver's application object lives until exit and keeps these.
    static std::vector<char *> arguments(argv, argv + argc);
    static int count = argc;
    static char **pointer = arguments.data();
    LLVMFuzzerInitialize(&count, &pointer);

    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const QString &input : inputsOf(QFile::decodeName(argv[i]))) {
            QFile file(input);
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot open %s\n", qPrintable(input));
                return 1;
            }
            const QByteArray bytes = file.readAll();
            std::fprintf(stderr, "%s (%lld bytes)\n", qPrintable(input), static_cast<long long>(bytes.size()));
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
            ++replayed;
        }
    }
    std::fprintf(stderr, "%d inputs replayed\n", replayed);
    return replayed > 0 ? 0 : 1;
}
