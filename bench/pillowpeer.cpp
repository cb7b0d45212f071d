// SPDX-License-Identifier: MIT
// Pillow in this process, through Python's C API: its decoders and encoders run on the same
// bytes, in the same memory conditions and on the same clock as ours.
#include "benchcommon.h"

#ifdef LUMO_HAVE_PYTHON
// Python's headers use "slots" as a member name, which Qt defines as a keyword.
#pragma push_macro("slots")
#undef slots
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#pragma pop_macro("slots")
#endif

#include <chrono>
#include <cstring>

namespace BenchCommon {

#ifdef LUMO_HAVE_PYTHON

// Three helpers run once in the `__main__` module and are then called as plain Python functions.
// Pillow opens files lazily, so `decode` calls `load()` to force the pixels to be decoded within
// the timed call. `encode` writes to memory and returns the byte count, keeping the disk out of
// the measurement.
static const char PillowCode[] = R"(
import io
from PIL import Image

def decode(data):
    image = Image.open(io.BytesIO(data))
    image.load()
    return image.size[0]

def make_image(raw, width, height, mode):
    return Image.frombytes(mode, (width, height), raw)

def encode(image, format):
    out = io.BytesIO()
    image.save(out, format)
    return out.tell()
)";

struct PillowPeer::Private
{
    bool ok = false;
    PyObject *decode = nullptr;
    PyObject *makeImage = nullptr;
    PyObject *encode = nullptr;
    // Owned, like `image` below, and released on replacement. The three functions above are
    // borrowed from the `__main__` dictionary, which keeps them alive.
    PyObject *data = nullptr; // the bytes handed over last
    const void *dataKey = nullptr;
    qsizetype dataSize = -1;
    PyObject *image = nullptr;
    qint64 imageKey = 0;
};

PillowPeer &PillowPeer::instance()
{
    static PillowPeer peer;
    // `d` is set before the interpreter starts, so a failed start is not tried again: `ok` stays
    // false and the other methods refuse.
    if (!peer.d) {
        peer.d = new Private;
        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        // Leaves signals such as Ctrl+C to the host program.
        config.install_signal_handlers = 0;
        PyConfig_SetString(&config, &config.home, LUMO_PYTHON_HOME);
        const PyStatus status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        if (PyStatus_Exception(status))
            return peer;
        PyObject *globals = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyObject *result = PyRun_String(PillowCode, Py_file_input, globals, globals);
        if (result) {
            Py_DECREF(result);
            peer.d->decode = PyDict_GetItemString(globals, "decode");
            peer.d->makeImage = PyDict_GetItemString(globals, "make_image");
            peer.d->encode = PyDict_GetItemString(globals, "encode");
            peer.d->ok = peer.d->decode && peer.d->makeImage && peer.d->encode;
        } else {
            PyErr_Print();
        }
    }
    return peer;
}

bool PillowPeer::available()
{
    return d->ok;
}

bool PillowPeer::prepare(const QByteArray &file)
{
    if (!d->ok)
        return false;
    // Matches on address and size without comparing contents, so repeated runs over one buffer
    // skip the copy.
    if (d->dataKey == file.constData() && d->dataSize == file.size())
        return true;
    Py_XDECREF(d->data);
    d->data = PyBytes_FromStringAndSize(file.constData(), file.size());
    // A failed copy leaves no key, so the next call tries again.
    d->dataKey = d->data ? file.constData() : nullptr;
    d->dataSize = file.size();
    return d->data != nullptr;
}

// Calls function(argument) and returns the seconds it took, or -1 when it raised.
static double timedCall(PyObject *function, PyObject *argument)
{
    const auto start = std::chrono::steady_clock::now();
    PyObject *result = PyObject_CallOneArg(function, argument);
    // The clock stops before the result is checked or released.
    const auto end = std::chrono::steady_clock::now();
    if (!result) {
        PyErr_Print();
        return -1;
    }
    Py_DECREF(result);
    return std::chrono::duration<double>(end - start).count();
}

double PillowPeer::decode(const QByteArray &file)
{
    // Copying the file into a Python bytes object happens here, before the clock starts.
    if (!prepare(file))
        return -1;
    return timedCall(d->decode, d->data);
}

double PillowPeer::encode(const QImage &image, const QByteArray &format, qint64 *size)
{
    if (!d->ok)
        return -1;
    // Building the Pillow image is not timed, and is done once for successive calls with the same
    // image. After a failure `image` is null, which forces another attempt even if the key
    // matches.
    if (d->imageKey != image.cacheKey() || !d->image) {
        const bool alpha = image.hasAlphaChannel();
        const QImage pixels = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
        const qsizetype rowBytes = qsizetype(pixels.width()) * (alpha ? 4 : 3);
        QByteArray raw(rowBytes * pixels.height(), Qt::Uninitialized);
        // QImage pads each scan line to a multiple of four bytes, while `frombytes` expects packed
        // rows. An RGB row 5 pixels wide has 15 bytes of samples in a 16-byte line, so rows are
        // copied singly.
        for (int y = 0; y < pixels.height(); ++y)
            std::memcpy(raw.data() + rowBytes * y, pixels.constScanLine(y), size_t(rowBytes));
        Py_XDECREF(d->image);
        // `y#` takes its length as `Py_ssize_t`, which relies on `PY_SSIZE_T_CLEAN` being defined
        // before Python.h.
        d->image = PyObject_CallFunction(d->makeImage, "y#iis", raw.constData(), Py_ssize_t(raw.size()), pixels.width(),
            pixels.height(), alpha ? "RGBA" : "RGB");
        if (!d->image) {
            PyErr_Print();
            return -1;
        }
        d->imageKey = image.cacheKey();
    }
    PyObject *arguments = Py_BuildValue("(Os)", d->image, format.constData());
    const auto start = std::chrono::steady_clock::now();
    PyObject *result = PyObject_CallObject(d->encode, arguments);
    const auto end = std::chrono::steady_clock::now();
    Py_DECREF(arguments);
    if (!result) {
        PyErr_Print();
        return -1;
    }
    // The encoded length from `out.tell()`; callers may pass null, and failures leave it
    // untouched.
    if (size)
        *size = PyLong_AsLongLong(result);
    Py_DECREF(result);
    return std::chrono::duration<double>(end - start).count();
}

#else

// Without Python the peer reports itself unavailable and nothing here touches `d`.
struct PillowPeer::Private
{
};

PillowPeer &PillowPeer::instance()
{
    static PillowPeer peer;
    return peer;
}

bool PillowPeer::available()
{
    return false;
}

bool PillowPeer::prepare(const QByteArray &)
{
    return false;
}

double PillowPeer::decode(const QByteArray &)
{
    return -1;
}

// Returns the same -1 as a failed run, and does not set the size.
double PillowPeer::encode(const QImage &, const QByteArray &, qint64 *)
{
    return -1;
}

#endif

} // namespace BenchCommon
