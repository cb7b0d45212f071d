// SPDX-License-Identifier: MIT
// The floor of a Qt program's start-up for bench/startup.sh: an application object and one
// QImageReader read of the file given, nothing else.
#include <QCoreApplication>
#include <QImageReader>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    return reader.read().isNull() ? 1 : 0;
}
