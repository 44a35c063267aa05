// The hardware server's Python module: `Server(addr, output)` with start, stop and inspection. This
// file converts arguments and maps errors; the server itself lives in the core library.
#include "bindings/text_signature.hpp"
#include "common/version.hpp"
#include "common/log_handler.hpp"
#include "common/socket_address.hpp"
#include "server/http_client.hpp"
#include "server/open_docs.hpp"
#include "server/serve.hpp"
#include "access/access_policy.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
namespace asio = boost::asio;

namespace {

// Limits the wait for the first answer in start. The name also appears in that method's Python
// documentation, so renaming it means changing the text there.
constexpr std::chrono::seconds SERVER_BRINGUP_TIMEOUT{1};
// The shutdown request is bounded: a server that does not answer is torn down anyway.
constexpr std::chrono::seconds shutdown_request_timeout{3};

// Needs the GIL, as it touches the interpreter's error state. Code that has released the GIL has
// to leave that scope before calling it.
[[noreturn]] void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// OSError(errno, text), so that callers can tell "address in use" from other failures.
[[noreturn]] void raise_os_error(const boost::system::error_code &error) {
    // Given a tuple, Python calls OSError with its items as separate arguments. With an errno
    // first, OSError picks the fitting subclass, so a refused permission arrives as
    // PermissionError.
    nb::object arguments = nb::make_tuple(error.value(), error.message());
    PyErr_SetObject(PyExc_OSError, arguments.ptr());
    throw nb::python_error();
}

// host + ":" + port as an IP socket address, the host read by the server's one rule for addresses.
asio::ip::tcp::endpoint parse_socket_address(const std::string &host, long long port) {
    const auto address = velk::parse_host_address(host, velk::Zone::Allowed);
    // The port is still a long long here, so the range is tested before it is narrowed. Unchecked,
    // 70000 would wrap to 4464 and a different port would be used without notice.
    if (!address || port < 0 || port > 65535) {
        raise(PyExc_ValueError, "invalid socket address syntax: " + host + ":" + std::to_string(port));
    }
    return {*address, static_cast<unsigned short>(port)};
}

// (host: str, port: int), as `Server` takes it.
asio::ip::tcp::endpoint parse_address_tuple(nb::handle addr) {
    // The order of the tests matters: PyTuple_GET_ITEM checks neither type nor length, so both
    // have to be known before the items are touched.
    if (!PyTuple_Check(addr.ptr()) || PyTuple_GET_SIZE(addr.ptr()) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(addr.ptr(), 0)) || !PyLong_Check(PyTuple_GET_ITEM(addr.ptr(), 1))) {
        raise(PyExc_TypeError, "argument 'addr' must be a tuple (host: str, port: int)");
    }
    const std::string host = nb::cast<std::string>(nb::handle(PyTuple_GET_ITEM(addr.ptr(), 0)));
    long long port = PyLong_AsLongLong(PyTuple_GET_ITEM(addr.ptr(), 1));
    // A result of -1 is ambiguous: it is either the real value or the sign of an overflow, and
    // only the pending error tells which. An integer too large for long long has its OverflowError
    // cleared and goes on as -1, so that it ends in the same ValueError as any other port out of
    // range.
    if (port == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        port = -1;
    }
    return parse_socket_address(host, port);
}

void open_docs(nb::handle addr) {
    const auto address = parse_address_tuple(addr);
    std::error_code error;
    {
        // Opening the page waits and starts another program, so other Python threads may run
        // meanwhile. The block ends before the error is examined, because building the exception
        // needs the GIL again.
        nb::gil_scoped_release unlocked;
        error = velk::open_docs(address);
    }
    if (error) {
        // Built here and not by raise_os_error, because the text also names the page that could
        // not be opened.
        nb::object arguments = nb::make_tuple(error.value(), "could not open " + velk::docs_url(address) + ": " + error.message());
        PyErr_SetObject(PyExc_OSError, arguments.ptr());
        throw nb::python_error();
    }
}

// `token`: None or a str that `valid_token` accepts.
std::optional<std::string> parse_token(nb::handle token) {
    if (token.is_none()) return std::nullopt;
    if (!PyUnicode_Check(token.ptr())) raise(PyExc_TypeError, "argument 'token' must be str or None");
    const auto text = nb::cast<std::string>(token);
    // Checked when the Server is constructed, so an unusable token is reported there and not at
    // the first request.
    if (!velk::valid_token(text)) {
        raise(PyExc_ValueError, "token must be 8 to 256 printable ASCII characters without spaces, quotes, "
                                "commas, semicolons or backslashes");
    }
    return text;
}

// `allowed_hosts`: None or a list or tuple of host names.
std::vector<std::string> parse_allowed_hosts(nb::handle hosts) {
    std::vector<std::string> names;
    if (hosts.is_none()) return names;
    // A plain str is refused even though it can be iterated: "localhost" would otherwise become
    // nine names of one letter each.
    if (!PyList_Check(hosts.ptr()) && !PyTuple_Check(hosts.ptr())) {
        raise(PyExc_TypeError, "argument 'allowed_hosts' must be a list of str or None");
    }
    for (nb::handle name : hosts) {
        if (!PyUnicode_Check(name.ptr())) raise(PyExc_TypeError, "argument 'allowed_hosts' must be a list of str or None");
        names.push_back(nb::cast<std::string>(name));
        // Raising from here discards the names collected so far, so the caller gets either the
        // full list or an exception.
        if (names.back().empty()) raise(PyExc_ValueError, "allowed host names must not be empty");
    }
    return names;
}

// Holds the settings of one server and the operation that runs it. Address, output folder and
// access rules are set by the constructor and not changed afterwards, which lets start be called
// again after stop. A non-null running_ means that a server was started and not stopped from here;
// it may still have ended by itself, which is_running and wait find out.
class Server {
  public:
    // Only checks and stores the arguments; nothing is bound or written before start. The first
    // bad argument, in the order of the parameters, is the one reported.
    Server(nb::handle addr, nb::handle output, nb::handle token, nb::handle allowed_hosts) {
        address_ = parse_address_tuple(addr);
        if (!PyUnicode_Check(output.ptr())) raise(PyExc_TypeError, "argument 'output' must be str");
        // Encodes the path the way Python's own file functions do, so names holding bytes that are
        // not valid text come through unchanged. The result is a new reference, which steal takes
        // over; null means that the encoding failed and an error is already set.
        nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(output.ptr()));
        if (!encoded.is_valid()) throw nb::python_error();
        output_ = std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr()));
        access_.token = parse_token(token);
        access_.allowed_hosts = parse_allowed_hosts(allowed_hosts);
    }

    // Destroys the current operation and those let go earlier without holding the GIL, so other
    // Python threads are not held up. Unlike stop, it sends no shutdown request first.
    ~Server() {
        nb::gil_scoped_release unlocked;
        running_.reset();
        let_go_.clear();
    }

    void start() {
        // Logging belongs to the whole process, so a second start or a second Server finds it
        // already installed, and that is not a failure.
        if (auto installed = velk::setup_default_global_logging();
            !installed && installed.error() != velk::LogInstallError::AlreadyInstalled) {
            raise(PyExc_OSError, std::string(velk::display(installed.error())));
        }
        std::unique_ptr<velk::ServeOperation> started;
        // The outcome is kept in variables outside the block below, because exceptions can be
        // raised only once the GIL is held again.
        boost::system::error_code bind_error;
        bool answered = false;
        {
            nb::gil_scoped_release unlocked;
            started = velk::ServeOperation::start(address_, output_, bind_error, {}, access_);
            if (started) {
                // A server started earlier and not stopped is let go, still running.
                if (running_) let_go_.push_back(std::move(running_));
                // The older operation has to be moved out before this line, since assigning over
                // it would destroy it. The new one has to be in place before the ping, because
                // running_address asks it for the port when port 0 was requested.
                running_ = std::move(started);
                answered = velk::ping_server(running_address(), SERVER_BRINGUP_TIMEOUT, token_text());
            }
        }
        // If binding fails, running_ was not touched, and a server started earlier stays the
        // current one.
        if (bind_error) raise_os_error(bind_error);
        // Called with the GIL held, since stop releases it by itself. With a server that never
        // answers, a failed start can take about 1 s for the ping and 3 s for the shutdown
        // request, plus the teardown.
        if (!answered) {
            stop();
            raise(PyExc_TimeoutError, "Server is unresponsive");
        }
    }

    // Does nothing when no server is current, so calling it twice is harmless. The request gives
    // the server the chance to shut down in its own way; its result is ignored because the reset
    // follows in either case. Servers let go by a repeated start are not reached.
    void stop() {
        if (!running_) return;
        nb::gil_scoped_release unlocked;
        (void)velk::send_request(running_address(), boost::beast::http::verb::put, "/server/shutdown",
                                 shutdown_request_timeout, token_text());
        running_.reset();
    }

    // Waits until the server's workers have stopped (the shutdown route or an interrupt); Python signal
    // handlers run meanwhile, so Ctrl-C and others raise here as anywhere.
    bool wait(std::optional<double> timeout) {
        if (!running_) return true;
        // Written as a negation so that NaN is refused too: each comparison with NaN is false, and
        // a plain test for less than zero would let it through.
        if (timeout && !(*timeout >= 0)) raise(PyExc_ValueError, "timeout must be a non-negative number");
        // Shared with the operation: a `stop` from another thread while this one waits sets it.
        const auto ended_signal = running_->ended();
        // Uses the steady clock, so changing the system time neither shortens nor lengthens the
        // wait. Without a timeout the value is computed but not used.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(timeout.value_or(0.0)));
        // The wait is cut into slices of at most 100 ms because a signal cannot interrupt it: the
        // handlers run only when the loop comes back to check. A timeout of 0.25 s waits about
        // 100, 100 and 50 ms and then returns False.
        for (;;) {
            auto slice = std::chrono::milliseconds(100);
            if (timeout) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                // The time left can already be negative after a late wake-up, and the clamp makes
                // it zero. A timeout of 0 therefore looks at the state once without blocking.
                slice = std::clamp(left, std::chrono::milliseconds(0), slice);
            }
            bool ended = false;
            {
                nb::gil_scoped_release unlocked;
                ended = ended_signal->wait_for(slice);
            }
            // Tested before the signals and the deadline, so a server that ends during the last
            // slice still counts as ended.
            if (ended) return true;
            // A non-zero result means that a handler raised, and its exception is already set for
            // python_error to pick up. Python runs handlers only in the main thread, so elsewhere
            // this check finds nothing to do.
            if (PyErr_CheckSignals() != 0) throw nb::python_error();
            if (timeout && std::chrono::steady_clock::now() >= deadline) return false;
        }
    }

    // Goes by a real connection attempt, limited to one second, and not by the pointer alone,
    // since the server can be shut down over HTTP while running_ is still set.
    bool is_running() const {
        if (!running_) return false;
        nb::gil_scoped_release unlocked;
        return velk::can_connect(running_address(), std::chrono::seconds(1));
    }

    std::tuple<std::string, unsigned short> address() const {
        const auto address = running_address();
        return {address.address().to_string(), address.port()};
    }

    // The strict decoding refuses bytes that are not UTF-8, which the constructor may have
    // accepted. The decoder's own error is cleared so that the caller gets the shorter message.
    nb::str output_directory() const {
        nb::object text = nb::steal(PyUnicode_DecodeUTF8(output_.data(), static_cast<Py_ssize_t>(output_.size()), "strict"));
        if (!text.is_valid()) {
            PyErr_Clear();
            raise(PyExc_ValueError, "path is not valid utf-8");
        }
        return nb::borrow<nb::str>(text);
    }

  private:
    // The address asked for, with the port the listener got when port 0 was asked for.
    asio::ip::tcp::endpoint running_address() const {
        // With port 0 requested and port 50123 assigned, this gives 50123 while the operation
        // exists and 0 before start and after stop.
        if (!running_ || address_.port() != 0) return address_;
        return {address_.address(), running_->local_port()};
    }
    std::string token_text() const { return access_.token.value_or(std::string()); }

    asio::ip::tcp::endpoint address_;
    // Bytes in the file system's encoding, not necessarily UTF-8.
    std::string output_;
    velk::AccessPolicy access_;
    std::unique_ptr<velk::ServeOperation> running_;
    // Operations replaced by a later start. They are kept only so that they go on running, and
    // they end with this object.
    std::vector<std::unique_ptr<velk::ServeOperation>> let_go_;
};

} // namespace

// The import only registers the class and one function; no server runs until start is called on an
// instance.
NB_MODULE(_velkdaq_core, m) {
    m.doc() = "velkdaq hardware server";
    m.attr("__version__") = velk::VELKDAQ_VERSION;

    auto server = nb::class_<Server>(m, "Server",
                                     "The hardware server: an HTTP API on `addr` that records into "
                                     "`output`.\n\n"
                                     "Requests must name a loopback address, the server's own address or one of "
                                     "`allowed_hosts` in their Host header. With `token`, every request but the "
                                     "debug panel and docs pages must carry it as `Authorization: Bearer <token>` "
                                     "or in the cookie a browser gets by opening `/?token=<token>` once.");
    // The four handles take any object, so wrong types reach the parse functions and get their
    // messages. Token and allowed_hosts can be given by keyword only, and the written signature
    // stands in for the one nanobind would generate.
    server.def(nb::init<nb::handle, nb::handle, nb::handle, nb::handle>(), "addr"_a.none(), "output"_a.none(),
               nb::kw_only(), "token"_a.none() = nb::none(), "allowed_hosts"_a.none() = nb::none(),
               nb::sig("def __init__(self, addr, output, *, token=None, allowed_hosts=None)"))
        .def("start", &Server::start)
        .def("stop", &Server::stop)
        .def("wait", &Server::wait, "timeout"_a.none() = nb::none(), nb::sig("def wait(self, timeout=None)"),
             "Wait until the server's workers have stopped.\n\n"
             "Returns True once they have (after PUT /server/shutdown or an interrupt), False when `timeout` "
             "seconds passed first; None waits without limit. Signal handlers run while it waits.")
        .def("is_running", &Server::is_running)
        .def_prop_ro("address", &Server::address, "Get the address of the server.\n\nWhile a server started with port 0 runs, the port it got. This function is infalliable.")
        .def_prop_ro("output_directory", &Server::output_directory,
                     "Get the output directory of the server.\n\nErrors:\n    ValueError: the path is not valid UTF-8.");
    m.def("open_docs", &open_docs, "addr"_a.none(), nb::sig("def open_docs(addr)"),
          "Open the API documentation page (/api) of the server at `addr` in the default web browser.\n\n"
          "Waits 100 ms first; uses $BROWSER when it is set, else xdg-open.\n\n"
          "Errors:\n    OSError: the browser could not be started.");
    // The text is attached after the methods are defined above, and the names have to match those
    // definitions.
    velk::py::with_text_signature(
        server, "start", "($self)",
        "Start the server\n\n"
        "Starts the server operations in the background using the attributes passed to the constructor. "
        "Blocks until the server is found to be responsive or until the timeout `SERVER_BRINGUP_TIMEOUT` "
        "is reached; an unresponsive server is stopped and an error returned.\n\n"
        "Errors:\n    OSError: the server failed to start.\n    TimeoutError: the server is unresponsive.");
    velk::py::with_text_signature(server, "stop", "($self)",
                                  "Stop the server\n\nThis function stops the server operations.\n\n"
                                  "The server can be restarted by calling the `start` method again.");
    velk::py::with_text_signature(
        server, "is_running", "($self)",
        "Check if the server is running.\n\n"
        "If the server has been previously started, the function attempts to connect to the server to "
        "determine whether it is alive.\n\nThis function is infalliable.");
}
