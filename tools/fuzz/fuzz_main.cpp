// libFuzzer entry for the _kiln fuzz targets.
//
// The interpreter is embedded once; _kiln, linked into this executable with
// coverage instrumentation, is installed as brisel._kiln before anything
// imports it, and each input goes to harness.py's BRISEL_FUZZ_ENTRY. The
// harness returns normally for every outcome a program may have (values,
// Brisel errors); an internal error it sees is reported by aborting, which
// libFuzzer records as a finding like any crash.
//
// The worker target (BRISEL_FUZZ_WORKER) has no Python face to go through:
// each input is the byte stream a worker process reads on its standard
// input, served by the worker's own request loop (frames, their bound,
// decoding, the tasks they carry) with the replies going nowhere.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#ifdef BRISEL_FUZZ_WORKER
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "brisel_kiln/src/nd/worker_serve.h"
#endif

PyMODINIT_FUNC PyInit__kiln(void);

namespace {

PyObject* entry = nullptr;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  std::abort();
}

void install_kiln() {
  auto* def = reinterpret_cast<PyModuleDef*>(PyInit__kiln());
  PyObject* machinery = PyImport_ImportModule("importlib.machinery");
  if (!machinery) fail("no importlib.machinery");
  PyObject* spec = PyObject_CallMethod(machinery, "ModuleSpec", "sO", "brisel._kiln", Py_None);
  Py_DECREF(machinery);
  if (!spec) fail("no module spec");
  PyObject* module = PyModule_FromDefAndSpec(def, spec);
  Py_DECREF(spec);
  if (!module || PyModule_ExecDef(module, def) < 0) fail("cannot initialise _kiln");
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* package = PyImport_ImportModule("brisel");
  if (!package || PyDict_SetItemString(modules, "brisel._kiln", module) < 0 ||
      PyObject_SetAttrString(package, "_kiln", module) < 0)
    fail("cannot install brisel._kiln");
  Py_DECREF(package);
  Py_DECREF(module);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  PyStatus status = PyConfig_SetBytesString(&config, &config.home, BRISEL_PYTHON_HOME);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) fail("cannot start the interpreter");
  PyObject* path = PySys_GetObject("path");  // borrowed
  for (const char* dir : {BRISEL_SOURCE_DIR "/python", BRISEL_SOURCE_DIR "/tools/fuzz"}) {
    PyObject* text = PyUnicode_FromString(dir);
    if (!text || PyList_Insert(path, 0, text) < 0) fail("cannot extend sys.path");
    Py_DECREF(text);
  }
  install_kiln();
#ifdef BRISEL_FUZZ_WORKER
  return 0;
#endif
  PyObject* harness = PyImport_ImportModule("harness");
  if (!harness) fail("cannot import harness.py");
  entry = PyObject_GetAttrString(harness, BRISEL_FUZZ_ENTRY);
  Py_DECREF(harness);
  if (!entry) fail("harness.py lacks the entry function");
  return 0;
}

#ifdef BRISEL_FUZZ_WORKER
namespace {

// The input in a file of its own, read from its start (a pipe would block
// on an input larger than its buffer).
int serve_input(const uint8_t* data, size_t size) {
  static const int replies = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int in = ::memfd_create("request", MFD_CLOEXEC);
  if (in < 0 || replies < 0) fail("cannot make the request file");
  for (size_t put = 0; put < size;) {
    const ssize_t w = ::write(in, data + put, size - put);
    if (w <= 0) fail("cannot write the request file");
    put += static_cast<size_t>(w);
  }
  if (::lseek(in, 0, SEEK_SET) != 0) fail("cannot rewind the request file");
  (void)brisel::kiln::nd::serve_requests(in, replies);
  ::close(in);
  if (PyErr_Occurred()) fail("the worker left a Python error set");
  return 0;
}

}  // namespace
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef BRISEL_FUZZ_WORKER
  return serve_input(data, size);
#endif
  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data),
                                              static_cast<Py_ssize_t>(size));
  if (!bytes) fail("cannot make the input bytes");
  PyObject* result = PyObject_CallOneArg(entry, bytes);
  Py_DECREF(bytes);
  if (!result) fail("the harness raised");
  Py_DECREF(result);
  return 0;
}
