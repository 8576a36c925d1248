// The extension module skiff._skiff: the library opened once for the process, sessions and
// streams over it. skiff/__init__.py is the interface people use; this is its engine room.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <skiff/host/exec.h>
#include <skiff/skiff.hpp>

#include "errors.h"
#include "session.h"

namespace py = pybind11;

PYBIND11_MODULE(_skiff, module) {
    module.doc() = "Bindings of skiff.library; use the skiff package, not this module.";
    // Registered ahead of the bindings because they report bad arguments, closed sessions and
    // server failures alike by throwing skiff::error.
    skiffpy::registerErrorTranslation();

    module.def(
        "set_library_path",
        [](const std::string &folder) {
            // An empty string from Python is passed on as a null pointer, not as an empty path.
            HostSetLibraryPath(folder.empty() ? nullptr : folder.c_str());
        },
        "A folder searched first for skiff.library.");

    // Python code passes this object to Session, which keeps a reference to it, so the library
    // object lives at least as long as its sessions.
    py::class_<skiff::library>(module, "Library")
        .def(py::init([] { return std::make_unique<skiff::library>(); }))
        .def_property_readonly("version", &skiff::library::version)
        .def_property_readonly("revision", &skiff::library::revision);

    py::class_<skiffpy::ConnectSettings>(module, "ConnectSettings")
        .def(py::init<>())
        .def_property(
            "tls", [](const skiffpy::ConnectSettings &s) { return static_cast<int>(s.tls); },
            [](skiffpy::ConnectSettings &s, int mode) {
                // The mode crosses as a plain int, so it is checked before the cast: -1 or 3
                // raises a usage error and the field keeps its old value.
                if (mode < 0 || mode > 2) {
                    throw skiff::error(skiff::errc::usage, 0, "unknown TLS mode");
                }
                s.tls = static_cast<skiffpy::TlsMode>(mode);
            })
        .def_readwrite("ca_file", &skiffpy::ConnectSettings::caFile)
        .def_readwrite("insecure", &skiffpy::ConnectSettings::insecure)
        .def_readwrite("cert_file", &skiffpy::ConnectSettings::certFile)
        .def_readwrite("key_file", &skiffpy::ConnectSettings::keyFile)
        .def_property("key_passphrase", nullptr,
                      [](skiffpy::ConnectSettings &s, const std::string &passphrase) {
                          // The property has no getter, so Python can set the passphrase but not
                          // read it back.
                          s.keyPassphrase = passphrase;
                      })
        .def_readwrite("timeout", &skiffpy::ConnectSettings::timeoutSeconds)
        .def_readwrite("netrc", &skiffpy::ConnectSettings::useNetrc)
        .def_readwrite("active", &skiffpy::ConnectSettings::active)
        .def_readwrite("user", &skiffpy::ConnectSettings::user)
        .def_readwrite("password", &skiffpy::ConnectSettings::password)
        .def_readwrite("trace", &skiffpy::ConnectSettings::trace);

    // Registered, like ConnectSettings, before Session, so that the signatures pybind11 writes for
    // connect and mirror can show the Python type names.
    py::class_<skiffpy::MirrorChoices>(module, "MirrorChoices")
        .def(py::init<>())
        .def_readwrite("delete", &skiffpy::MirrorChoices::deleteExtra)
        .def_readwrite("only_newer", &skiffpy::MirrorChoices::onlyNewer)
        .def_readwrite("dry_run", &skiffpy::MirrorChoices::dryRun)
        .def_readwrite("follow_links", &skiffpy::MirrorChoices::followLinks)
        .def_readwrite("checksum", &skiffpy::MirrorChoices::checksum);

    using skiffpy::Session;
    // No binding here releases the GIL; the methods do it themselves once they have finished with
    // their Python arguments. open_stream returns a raw pointer that Python takes over and
    // deletes, and its keep_alive holds the session for as long as the stream object lives,
    // because the stream refers back to its session.
    py::class_<Session>(module, "Session")
        .def(py::init<py::object>())
        .def("connect", &Session::connect)
        .def("close", &Session::close)
        .def_property_readonly("connected", &Session::connected)
        .def("pwd", &Session::pwd)
        .def("cwd", &Session::cwd)
        .def("cdup", &Session::cdup)
        .def("mkdir", &Session::mkdir)
        .def("rmdir", &Session::rmdir)
        .def("delete", &Session::remove)
        .def("rename", &Session::rename)
        .def("noop", &Session::noop)
        .def("site", &Session::site)
        .def("help", &Session::help)
        .def("syst", &Session::systemType)
        .def("feat", &Session::features)
        .def("quote", &Session::quote)
        .def("last_reply", &Session::lastReply)
        .def("size", &Session::size)
        .def("mdtm", &Session::modificationTime)
        .def("set_mtime", &Session::setModificationTime)
        .def("checksum", &Session::checksum)
        .def("set_charset", &Session::setCharset)
        .def("tls_info", &Session::tlsInfo)
        .def("dir", &Session::dir)
        .def("mlsd", &Session::machineDir)
        .def("mlst", &Session::machineEntry)
        .def("nlst", &Session::names)
        .def("get_path", &Session::getPath)
        .def("put_path", &Session::putPath)
        .def("get_file", &Session::getFile)
        .def("put_file", &Session::putFile)
        .def("abort", &Session::abort)
        .def("get_many", &Session::getMany)
        .def("mirror", &Session::mirror)
        .def("open_stream", &Session::openStream, py::return_value_policy::take_ownership,
             py::keep_alive<0, 1>());

    using skiffpy::Stream;
    // There is no init, so Python gets a Stream only from Session.open_stream.
    py::class_<Stream>(module, "Stream")
        .def("readinto", &Stream::readInto)
        .def("write", &Stream::write)
        .def("close", &Stream::close)
        .def_property_readonly("closed", &Stream::closed)
        .def_property_readonly("writing", &Stream::writing);
}
