// tarn_sdk.model.fetch: gets a node's detection model onto its disk.
//
// A model reference is either the archive's own URL or a key that the
// backend model-URL service turns into one, asked with this device's token.
// The archive (tar + xz) is streamed into the model store, unpacked member
// by member with every member checked to land inside the store and made
// there by the kit itself, and deleted.  check_model_type names the
// framework of an unpacked model from the names of its files.
#include "tarn/attrs.hpp"
#include "tarn/core.hpp"
#include "tarn/result.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

using tarn::arg;
using tarn::kwonly;
using tarn::Ctx;

#define ID TARN_ID

constexpr long kChunkSize = 1048576;
// As many redirects as requests follows by itself.
constexpr int kMaxRedirects = 30;

using tarn::log;

py::object os_path(Ctx& c) { return tarn::getattr(c.g(ID("os")), ID("path")); }

py::object path_call(Ctx& c, py::handle name, tarn::Args args) { return tarn::call_method(os_path(c), name, args); }

void sleep_one_second(Ctx& c) { tarn::call_method(c.g(ID("time")), ID("sleep"), {tarn::integer(1)}); }

using tarn::compare;
using tarn::binary;

// The built-in `name` called on `args`, found as a Python body finds it.
py::object builtin_call(Ctx& c, py::handle name, tarn::Args args) { return tarn::call(c.builtin(name), args); }

bool starts_with(py::handle text, py::handle prefix) {
    return tarn::truth(tarn::call_method(text, ID("startswith"), {prefix}));
}

// raise Exception(message)
[[noreturn]] void raise_exception(Ctx& c, py::handle message) {
    py::object error = builtin_call(c, ID("Exception"), {message});
    if (PyExceptionInstance_Check(error.ptr()))
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    tarn::throw_error();
}

// with manager as entered: body(entered)
template <class Body>
void with(py::handle manager, Body&& body) {
    py::object entered = tarn::call_method(manager, ID("__enter__"));
    if (auto failure = tarn::capture([&] { body(entered); })) {
        py::handle value = failure->value();
        py::object trace = py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
        if (!trace) trace = py::none();
        py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
        if (!tarn::truth(tarn::call_method(manager, ID("__exit__"), {type, value, trace}))) throw *failure;
        return;
    }
    tarn::call_method(manager, ID("__exit__"), {py::none(), py::none(), py::none()});
}

// --- model reference ------------------------------------------------------

py::object get_device_token(Ctx& c) {
    return tarn::catch_exception(
        [&]() -> py::object {
            py::object file = tarn::call_kw(c.builtin(ID("open")), {c.g(ID("TOKEN_FILE")), ID("r")},
                                            {{ID("encoding"), ID("utf-8")}});
            py::object token;
            with(file, [&](py::handle f) {
                token = tarn::call_method(tarn::call_method(f, ID("read")), ID("replace"), {ID("\n"), ID("")});
            });
            return token;
        },
        [&](py::error_already_set& e) -> py::object {
            if (e.matches(PyExc_FileNotFoundError))
                log(c, ID("warning"), tarn::text({"Token file not found at ", c.g(ID("TOKEN_FILE"))}));
            else
                log(c, ID("warning"), tarn::text({"Failed to read device token: ", e.value()}));
            return py::none();
        });
}

// The text of an error, with the device token blotted out should the error
// happen to quote it (a request header, say): the token never goes to a log.
py::object without_token(py::handle message, py::handle token) {
    if (!token || !PyUnicode_Check(token.ptr()) || PyUnicode_GET_LENGTH(token.ptr()) == 0) return py::reinterpret_borrow<py::object>(message);
    return tarn::call_method(message, ID("replace"), {token, ID("<device token>")});
}

// (scheme, host, port): what must match for a request to reach the same
// server, the port filled in from the scheme when the URL names none.
py::object origin(py::handle scheme, py::handle host, py::handle port_named) {
    py::object lower = scheme.is_none() ? tarn::borrow(scheme) : tarn::call_method(scheme, ID("lower"));
    py::object port = tarn::borrow(port_named);
    if (port.is_none()) {
        if (tarn::eq(lower, ID("https")))
            port = tarn::integer(443);
        else if (tarn::eq(lower, ID("http")))
            port = tarn::integer(80);
    }
    return py::make_tuple(lower, host, port);
}

// `name` of the module `module`, imported now.
py::object imported(const char* module, py::handle name) {
    return tarn::getattr(tarn::steal(TARN_ENTER(PyImport_ImportModule(module))), name);
}

// Where a request goes, read by the parsers that decide it.  requests
// prepares a URL with urllib3's parser, and picks the connection by reading
// the prepared URL with the standard one: a URL that these read differently
// from each other, or from the standard parser's reading of the URL as it
// came, goes somewhere other than it seems to.
class Destinations {
  public:
    Destinations()
        : split_(imported("urllib.parse", ID("urlsplit"))),
          prepared_(imported("requests.models", ID("PreparedRequest"))),
          parse_url_(imported("urllib3.util", ID("parse_url"))) {}

    // The origin that a request for `url` reaches, or None when the parsers
    // disagree or the URL carries user information.
    py::object reached(py::handle url) const {
        py::object as_given = tarn::call(split_, {url});
        py::object prepared = tarn::call(prepared_);
        tarn::call_method(prepared, ID("prepare_url"), {url, py::none()});
        py::object sent = tarn::getattr(prepared, ID("url"));
        py::object by_urllib3 = tarn::call(parse_url_, {sent});
        py::object by_requests = tarn::call(split_, {sent});
        if (!tarn::getattr(as_given, ID("username")).is_none() || !tarn::getattr(by_urllib3, ID("auth")).is_none() ||
            !tarn::getattr(by_requests, ID("username")).is_none())
            return py::none();
        py::object host = tarn::getattr(by_urllib3, ID("host"));
        if (!host.is_none())  // an IPv6 address without its brackets, as the standard parser gives it
            host = tarn::call_method(tarn::call_method(host, ID("strip"), {ID("[]")}), ID("lower"));
        py::object reached =
            origin(tarn::getattr(by_urllib3, ID("scheme")), host, tarn::getattr(by_urllib3, ID("port")));
        for (py::handle reading : {as_given, by_requests}) {
            py::object other = origin(tarn::getattr(reading, ID("scheme")), tarn::getattr(reading, ID("hostname")),
                                      tarn::getattr(reading, ID("port")));
            if (!tarn::eq(other, reached)) return py::none();
        }
        return reached;
    }

  private:
    py::object split_, prepared_, parse_url_;
};

// Whether text holds a control character (which some parsers drop and
// others keep), or with `or_backslash` a backslash (which some read as a
// separator and others as a character).
bool holds_control(py::handle text, bool or_backslash) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch < 0x20 || ch == 0x7f || (or_backslash && ch == '\\')) return true;
    }
    return false;
}

// GET of the model-URL service with the device token.  requests would carry
// the token header along every redirect, to any host; here a redirect is
// followed only while it stays on the service's own scheme, host and port as
// the connection is made, and one that leaves it, or that parsers could read
// two ways, raises before anything is sent there.
py::object ask_service(Ctx& c, py::handle request_url, py::handle headers) {
    py::object redirects = py::make_tuple(301, 302, 303, 307, 308);
    std::optional<Destinations> destinations;
    py::object urljoin, service;
    py::object url = tarn::borrow(request_url);
    for (int hop = 0;; ++hop) {
        py::object reply = tarn::call_method_kw(
            c.g(ID("requests")), ID("get"), {url},
            {{ID("headers"), headers}, {ID("timeout"), tarn::integer(30)}, {ID("allow_redirects"), tarn::boolean(false)}});
        if (!tarn::contains(redirects, tarn::getattr(reply, ID("status_code")))) return reply;
        py::object location = tarn::call_method(tarn::getattr(reply, ID("headers")), ID("get"), {ID("location")});
        if (location.is_none()) return reply;
        if (hop == kMaxRedirects) tarn::raise(PyExc_RuntimeError, "Exceeded %d redirects.", kMaxRedirects);
        if (!destinations) {
            destinations.emplace();
            urljoin = imported("urllib.parse", ID("urljoin"));
            service = destinations->reached(request_url);
        }
        location = tarn::expect_text(std::move(location));
        url = tarn::call(urljoin, {url, location});
        if (holds_control(location, true) || service.is_none() || !tarn::eq(destinations->reached(url), service)) {
            // (shown escaped when it holds a control character, which has no place in a log line)
            py::object shown = holds_control(url, false) ? py::object(tarn::repr(url)) : url;
            py::str message =
                tarn::text({"redirect to ", shown, " not followed: the device token goes only to the model service"});
            PyErr_SetObject(PyExc_RuntimeError, message.ptr());
            tarn::throw_error();
        }
    }
}

py::object get_model_url(Ctx& c, py::handle model_id) {
    py::object token;
    return tarn::catch_exception(
        [&]() -> py::object {
            log(c, ID("info"), tarn::text({"Get the download url from model_id:", model_id}));
            py::object url;
            if (starts_with(model_id, ID("http"))) {
                url = py::reinterpret_borrow<py::object>(model_id);
            } else {
                token = tarn::call(c.g(ID("get_device_token")));
                if (token.is_none()) {
                    log(c, ID("warning"), ID("No device token available, cannot fetch model URL"));
                    return py::none();
                }
                py::object request_url = tarn::call_method(c.g(ID("MODEL_URL")), ID("replace"), {ID("<MODEL_KEY>"), model_id});
                py::dict headers;
                tarn::setitem(headers, ID("x-device-token"), tarn::text({"Bearer ", token}));
                py::object reply = ask_service(c, request_url, headers);
                py::object status = tarn::getattr(reply, ID("status_code"));
                if (compare(status, tarn::integer(200), Py_NE)) {
                    log(c, ID("warning"), tarn::text({"failed to get the model url with status. ", status}));
                    return py::none();
                }
                py::object body = tarn::call_method(tarn::getattr(reply, ID("content")), ID("decode"), {ID("UTF-8")});
                url = tarn::getitem(tarn::call_method(c.g(ID("json")), ID("loads"), {body}), ID("url"));
            }
            return tarn::expect_text(std::move(url));
        },
        [&](py::error_already_set& e) -> py::object {
            log(c, ID("warning"), without_token(tarn::text({"failed to get the model url ", e.value()}), token));
            return py::none();
        });
}

// --- download and unpacking -----------------------------------------------

py::object download_detection_model(Ctx& c, py::handle model_id) {
    if (tarn::eq(model_id, tarn::getattr(c.g(ID("MODEL_TYPE")), ID("INTERNAL"))))
        return py::reinterpret_borrow<py::object>(model_id);

    py::object start = tarn::call_method(c.g(ID("time")), ID("time"));
    py::object result = py::none();
    log(c, ID("info"), ID("Download model"));
    for (;;) {
        py::object now = tarn::call_method(c.g(ID("time")), ID("time"));
        py::object elapsed = binary(PyNumber_Subtract, now, start);
        if (!compare(elapsed, c.g(ID("DOWNLOAD_MODEL_TIMEOUT")), Py_LT)) break;

        py::object cloud_url = tarn::call(c.g(ID("get_model_url")), {model_id});
        bool again = tarn::catch_exception(
            [&]() -> bool {
                if (!tarn::truth(cloud_url)) {
                    sleep_one_second(c);
                    return true;
                }
                result = tarn::call_kw(c.g(ID("download_url")), {}, {{ID("cloud_url"), cloud_url}});
                return false;
            },
            [&](py::error_already_set& e) -> bool {
                log(c, ID("warning"), tarn::text({"Failed download tarn model: ", e.value()}));
                sleep_one_second(c);
                return true;
            });
        if (again) continue;
        if (!result.is_none()) return result;
        sleep_one_second(c);
    }
    return py::none();
}

// --- unpacking ------------------------------------------------------------
//
// Nothing is ever written through a symbolic link, so that the place a member
// lands is the one its name gives as text, whatever links are on disk and
// however long the path they would resolve to:
//  - a member's name is relative, holds no "..", and no component of its
//    path as it stands on disk is a link (the last may be one only when the
//    member is a link itself, which replaces it);
//  - a link's target is relative and, read from the link's own directory (a
//    hard link's from the target directory), lies inside; its ".."
//    components all come first, and none of its components on disk is a
//    link.  Targets of that form keep their meaning whatever later members
//    make of the names they go through: a name that becomes a link can only
//    lead further inside.
// Names whose path is too long for the file system to look up are refused.
//
// What is checked is what is made: the kit makes each member itself, on the
// path it checked, from a directory descriptor of the target walked one
// component at a time without following links.  The tar module only lists
// the members and reads a regular member's data; its own extraction, which
// makes another member in place of a link it cannot make, is never used.
// A member that cannot be made as the archive names it (a link over a
// directory, a hard link to anything but a regular file, a link text the
// file system refuses, a device) is refused like one that lies outside.
// Modes follow the tar module's 'data' filter, and owners are never taken
// from the archive.

using Names = std::vector<std::string>;

// `text` as the file system is given it (the file system encoding).
std::string fs_bytes(py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        tarn::raise(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(text.ptr())->tp_name);
    py::object encoded = tarn::steal(PyUnicode_EncodeFSDefault(text.ptr()));
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// The components of a path text, leaving out the empty ones and "." as the
// file system does.
Names components(const std::string& text) {
    Names names;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(at, end - at);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        at = end + 1;
    }
    return names;
}

class Unpacking {
  public:
    // `root`: the target directory as the file system resolves it; `model`:
    // the one directory below it that members may make, or empty for any.
    Unpacking(std::string root, std::string model) : root_(std::move(root)) {
        if (!model.empty()) within_.push_back(std::move(model));
    }

    // Whether a member may be made: its name, and for a link its kind and
    // target as the tar module gives them.  `path` receives the member's
    // components below the target, `target` a link's target components.
    bool allows(const std::string& name, bool directory, bool symlink, bool hard_link, const std::string& link,
                Names& path, Names& target) const {
        if (name.find('\0') != std::string::npos || link.find('\0') != std::string::npos) return false;
        if (name.empty() || name[0] == '/') return false;
        path = components(name);
        for (const std::string& n : path)
            if (n == "..") return false;
        // something inside, or the model's directory itself
        bool placed = inside(path) || (directory && !within_.empty() && path == within_);
        if (!placed || !short_enough(path) || !plain_on_disk(path, symlink)) return false;
        if (!symlink && !hard_link) return true;

        // an absolute target is refused, as the 'data' filter refuses it
        if (link.empty() || link[0] == '/') return false;
        target.clear();
        if (symlink) target.assign(path.begin(), path.end() - 1);
        bool climbing = true;
        for (const std::string& n : components(link)) {
            if (n != "..") {
                climbing = false;
                target.push_back(n);
            } else if (!climbing || target.empty()) {
                return false;
            } else {
                target.pop_back();
            }
        }
        return inside(target) && short_enough(target) && plain_on_disk(target, false);
    }

  private:
    std::string root_;
    Names within_;  // the model directory's name, when members must lie in it

    // Strictly below the target (the model directory when there is one).
    bool inside(const Names& path) const {
        return path.size() > within_.size() && std::equal(within_.begin(), within_.end(), path.begin());
    }

    std::string on_disk(const Names& path, std::size_t count) const {
        std::string p = root_;
        for (std::size_t i = 0; i < count; ++i) (p += '/') += path[i];
        return p;
    }

    bool short_enough(const Names& path) const { return on_disk(path, path.size()).size() < PATH_MAX; }

    // No component of `path` on disk is a link (the last one may be when
    // `last_may_link`); the walk ends where the path stops existing.
    bool plain_on_disk(const Names& path, bool last_may_link) const {
        return tarn::without_gil([&] {
            for (std::size_t i = 1; i <= path.size(); ++i) {
                struct stat info;
                if (::lstat(on_disk(path, i).c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR;
                if (S_ISLNK(info.st_mode)) return last_may_link && i == path.size();
            }
            return true;
        });
    }
};

// A file descriptor, closed when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// How one step of making a member ended.  Made without the interpreter lock,
// turned into the Python error afterwards (settle).
struct Step {
    enum How { made, refused, failed };
    How how = made;
    int error = 0;      // failed: the errno
    std::string where;  // failed: the path it concerns

    static Step refuse() { return {refused, 0, {}}; }
    static Step fail(int error, std::string where) { return {failed, error, std::move(where)}; }
    bool ok() const { return how == made; }
};

// The errors by which the file system says that a name cannot stand as the
// archive gives it, as opposed to a failure of the store itself.
bool names_wrong(int error) { return error == ELOOP || error == ENOTDIR || error == ENAMETOOLONG; }

// A modification time to set: seconds and nanoseconds, rounded down as
// os.utime rounds them.
struct Time {
    bool set = false;
    struct timespec at = {0, 0};
};

// The tar module's member attributes as the 'data' filter leaves them.
struct Attributes {
    bool has_mode = false;
    mode_t mode = 0;
    Time mtime;
};

// Makes members under the target directory `root` (as realpath gives it).
// Every method runs without the interpreter lock.
class Maker {
  public:
    explicit Maker(std::string root) : root_(std::move(root)) {}

    // The directory holding path[0 .. count-1]'s last one: each component
    // opened without following a link, created when missing and `create`.
    Step parent(const Names& path, std::size_t count, bool create, Fd& held, int& dir) {
        Step step = open_root();
        if (!step.ok()) return step;
        dir = root_fd_.get();
        for (std::size_t i = 0; i + 1 < count; ++i) {
            Fd next;
            step = descend(dir, path[i], create, next, [&] { return shown(path, i + 1); });
            if (!step.ok()) return step;
            held = std::move(next);
            dir = held.get();
        }
        return step;
    }

    Step directory(const Names& path, const Time& mtime) {
        Fd held;
        int dir = -1;
        Step step = parent(path, path.size(), true, held, dir);
        if (!step.ok()) return step;
        const char* last = path.back().c_str();
        if (::mkdirat(dir, last, 0777) != 0) {
            int error = errno;
            if (error != EEXIST) return names_wrong(error) ? Step::refuse() : Step::fail(error, shown(path));
            struct stat info;
            if (::fstatat(dir, last, &info, AT_SYMLINK_NOFOLLOW) != 0) return failed(path);
            if (!S_ISDIR(info.st_mode)) return Step::refuse();
        }
        set_time(dir, last, mtime);
        return step;
    }

    // A new regular file at `path`, open for writing into `out`; whatever
    // other than a directory or a link stands there is replaced.
    Step file(const Names& path, bool default_mode, Fd& out) {
        Fd held;
        int dir = -1;
        Step step = parent(path, path.size(), true, held, dir);
        if (!step.ok()) return step;
        const char* last = path.back().c_str();
        step = clear(dir, path, false);
        if (!step.ok()) return step;
        // written private, then given its mode; without a mode, what the tar
        // module gives a file it makes without one
        int fd = ::openat(dir, last, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, default_mode ? 0666 : 0600);
        if (fd < 0) {
            int error = errno;
            return names_wrong(error) || error == EEXIST ? Step::refuse() : Step::fail(error, shown(path));
        }
        out = Fd(fd);
        return step;
    }

    Step write(int fd, const char* data, std::size_t size, const Names& path) {
        while (size > 0) {
            ssize_t n = ::write(fd, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return failed(path);
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return Step();
    }

    // The mode and time of a file written through `fd`.
    Step finish(int fd, const Attributes& attributes, const Names& path) {
        if (attributes.has_mode && ::fchmod(fd, attributes.mode) != 0) return failed(path);
        if (attributes.mtime.set) {
            struct timespec times[2] = {attributes.mtime.at, attributes.mtime.at};
            (void)::futimens(fd, times);  // a time the file system cannot hold is left, as the tar module leaves it
        }
        return Step();
    }

    Step symlink(const Names& path, const std::string& text) {
        if (text.empty()) return Step::refuse();
        Fd held;
        int dir = -1;
        Step step = parent(path, path.size(), true, held, dir);
        if (!step.ok()) return step;
        step = clear(dir, path, true);
        if (!step.ok()) return step;
        if (::symlinkat(text.c_str(), dir, path.back().c_str()) != 0) {
            int error = errno;
            return names_wrong(error) || error == EEXIST ? Step::refuse() : Step::fail(error, shown(path));
        }
        return step;
    }

    Step hard_link(const Names& path, const Names& target, const Attributes& attributes) {
        Fd target_held;
        int target_dir = -1;
        Step step = parent(target, target.size(), false, target_held, target_dir);
        if (!step.ok()) return step;
        const char* target_last = target.back().c_str();
        struct stat linked;
        if (::fstatat(target_dir, target_last, &linked, AT_SYMLINK_NOFOLLOW) != 0) {
            int error = errno;
            return names_wrong(error) || error == ENOENT ? Step::refuse() : Step::fail(error, shown(target));
        }
        if (!S_ISREG(linked.st_mode)) return Step::refuse();

        Fd held;
        int dir = -1;
        step = parent(path, path.size(), true, held, dir);
        if (!step.ok()) return step;
        const char* last = path.back().c_str();
        struct stat there;
        bool same = false;
        if (::fstatat(dir, last, &there, AT_SYMLINK_NOFOLLOW) == 0)
            same = !S_ISDIR(there.st_mode) && there.st_dev == linked.st_dev && there.st_ino == linked.st_ino;
        if (!same) {
            step = clear(dir, path, false);
            if (!step.ok()) return step;
            if (::linkat(target_dir, target_last, dir, last, 0) != 0) {
                int error = errno;
                return names_wrong(error) || error == EEXIST || error == ENOENT ? Step::refuse()
                                                                                 : Step::fail(error, shown(path));
            }
        }
        // the hard link's mode and time, as the tar module sets them (on the
        // file both names share), through the name just made
        int fd = ::openat(dir, last, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            return names_wrong(error) || error == ENOENT ? Step::refuse() : Step::fail(error, shown(path));
        }
        Fd made(fd);
        struct stat info;
        if (::fstat(fd, &info) != 0) return failed(path);
        if (!S_ISREG(info.st_mode)) return Step::refuse();
        return finish(fd, attributes, path);
    }

  private:
    std::string root_;
    Fd root_fd_;

    // The failure of the system call just made, about `path`.
    Step failed(const Names& path) const {
        int error = errno;
        return Step::fail(error, shown(path));
    }

    // The path of path[0 .. count-1] on disk, for an error's file name.
    std::string shown(const Names& path, std::size_t count = std::string::npos) const {
        std::string p = root_;
        for (std::size_t i = 0; i < path.size() && i < count; ++i) (p += '/') += path[i];
        return p;
    }

    // Opens `name` in `dir` as a directory, never through a link.
    template <class Where>
    static Step descend(int dir, const std::string& name, bool create, Fd& out, Where&& where) {
        const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(dir, name.c_str(), flags);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
                int error = errno;
                return names_wrong(error) ? Step::refuse() : Step::fail(error, where());
            }
            fd = ::openat(dir, name.c_str(), flags);
        }
        if (fd < 0) {
            int error = errno;
            return names_wrong(error) || error == ENOENT ? Step::refuse() : Step::fail(error, where());
        }
        out = Fd(fd);
        struct stat info;
        if (::fstat(fd, &info) != 0) {
            int error = errno;
            return Step::fail(error, where());
        }
        if (!S_ISDIR(info.st_mode)) return Step::refuse();
        return Step();
    }

    // The target directory, opened once; made with its missing parents, as
    // the tar module makes it, when it does not exist yet.
    Step open_root() {
        if (root_fd_) return Step();
        const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        int fd = ::open(root_.c_str(), flags);
        if (fd < 0 && errno == ENOENT && !root_.empty() && root_[0] == '/') {
            Fd at(::open("/", flags));
            if (!at) {
                int error = errno;
                return Step::fail(error, "/");
            }
            Names names = components(root_);
            std::string so_far;
            for (const std::string& name : names) {
                so_far += '/' + name;
                Fd next;
                Step step = descend(at.get(), name, true, next, [&] { return so_far; });
                if (step.how == Step::refused) return Step::fail(ENOTDIR, so_far);
                if (!step.ok()) return step;
                at = std::move(next);
            }
            root_fd_ = std::move(at);
            return Step();
        }
        if (fd < 0) {
            int error = errno;
            return Step::fail(error, root_);
        }
        root_fd_ = Fd(fd);
        return Step();
    }

    // Makes room at path's last name in `dir` for a new entry: nothing there,
    // or anything but a directory (nor, unless `link_too`, a link), which
    // goes.
    Step clear(int dir, const Names& path, bool link_too) const {
        const char* last = path.back().c_str();
        struct stat info;
        if (::fstatat(dir, last, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            int error = errno;
            if (error == ENOENT) return Step();
            return names_wrong(error) ? Step::refuse() : Step::fail(error, shown(path));
        }
        if (S_ISDIR(info.st_mode) || (S_ISLNK(info.st_mode) && !link_too)) return Step::refuse();
        if (::unlinkat(dir, last, 0) != 0 && errno != ENOENT) return failed(path);
        return Step();
    }

    static void set_time(int dir, const char* name, const Time& mtime) {
        if (!mtime.set) return;
        struct timespec times[2] = {mtime.at, mtime.at};
        (void)::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW);
    }
};

// A member's mtime as os.utime takes it: None sets none; a float is rounded
// down to the nanosecond; anything else must be an integer.  A time that no
// time_t holds is not set (the tar module ignores a time it cannot set).
Time member_time(py::handle value) {
    Time time;
    if (value.is_none()) return time;
    if (PyFloat_Check(value.ptr())) {
        double seconds = PyFloat_AS_DOUBLE(value.ptr());
        if (!std::isfinite(seconds)) return time;
        double whole;
        double fraction = std::floor(std::modf(seconds, &whole) * 1e9);
        if (fraction >= 1e9) {
            fraction -= 1e9;
            whole += 1.0;
        } else if (fraction < 0) {
            fraction += 1e9;
            whole -= 1.0;
        }
        // within time_t (64 bits here), the bounds as doubles
        if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)) return time;
        time.at.tv_sec = static_cast<time_t>(whole);
        time.at.tv_nsec = static_cast<long>(fraction);
        time.set = true;
        return time;
    }
    py::object whole = tarn::steal(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long long seconds = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (overflow) return time;
    if (seconds == -1 && PyErr_Occurred()) tarn::throw_error();
    time.at.tv_sec = static_cast<time_t>(seconds);
    time.set = true;
    return time;
}

// A regular file's (or hard link's) attributes as the 'data' filter gives
// them: no setuid, setgid or sticky bit, no write for group or others, no
// execute bits unless the owner's, read and write for the owner.
Attributes data_attributes(py::handle member) {
    Attributes attributes;
    py::object mode = tarn::getattr(member, ID("mode"));
    if (!mode.is_none()) {
        py::object kept = binary(PyNumber_And, mode, tarn::integer(0755));
        long bits = PyLong_AsLong(kept.ptr());
        if (bits == -1 && PyErr_Occurred()) tarn::throw_error();
        if (!(bits & 0100)) bits &= ~0111L;
        attributes.mode = static_cast<mode_t>(bits | 0600);
        attributes.has_mode = true;
    }
    attributes.mtime = member_time(tarn::getattr(member, ID("mtime")));
    return attributes;
}

// Raises what a step that did not make its member ends in.
void settle(Ctx& c, const Step& step, py::handle name) {
    if (step.how == Step::made) return;
    if (step.how == Step::refused) raise_exception(c, tarn::text({"Attempted path traversal in tar archive: ", name}));
    py::object where = tarn::steal(
        PyUnicode_DecodeFSDefaultAndSize(step.where.data(), static_cast<Py_ssize_t>(step.where.size())));
    errno = step.error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, where.ptr());
    tarn::throw_error();
}

// The data of a regular member, read from the archive in chunks (with the
// interpreter lock) and written to `fd` (without it).
void copy_data(Ctx& c, Maker& maker, py::handle tar, py::handle member, py::handle name, int fd, const Names& path) {
    py::object source = tarn::call_method(tar, ID("extractfile"), {member});
    if (source.is_none())
        tarn::raise(PyExc_TypeError, "the archive gave no data for the regular member %R", name.ptr());
    with(source, [&](py::handle f) {
        py::object size = tarn::integer(kChunkSize);
        for (;;) {
            py::object chunk = tarn::call_method(f, ID("read"), {size});
            if (!PyBytes_Check(chunk.ptr()))
                tarn::raise(PyExc_TypeError, "expected bytes, got %.200s", Py_TYPE(chunk.ptr())->tp_name);
            const char* data = PyBytes_AS_STRING(chunk.ptr());
            std::size_t length = static_cast<std::size_t>(PyBytes_GET_SIZE(chunk.ptr()));
            if (length == 0) break;
            settle(c, tarn::without_gil([&] { return maker.write(fd, data, length, path); }), name);
        }
    });
}

void safe_extract(Ctx& c, py::handle tar, py::handle path, py::handle model) {
    std::string root = fs_bytes(path_call(c, ID("realpath"), {path}));
    if (root.find('\0') != std::string::npos) tarn::raise(PyExc_ValueError, "embedded null byte");
    std::string within;
    if (!model.is_none()) {
        within = fs_bytes(model);
        if (within.empty() || within.find('/') != std::string::npos || within == "." || within == "..")
            tarn::raise(PyExc_ValueError, "model must name one directory below path, not %R", model.ptr());
    }
    Unpacking unpacking(root, std::move(within));
    Maker maker(std::move(root));

    py::object members = tarn::iter(tar);
    while (py::object member = tarn::next(members)) {
        py::object name = tarn::getattr(member, ID("name"));
        bool directory = tarn::truth(tarn::call_method(member, ID("isdir")));
        bool symlink = tarn::truth(tarn::call_method(member, ID("issym")));
        bool hard_link = tarn::truth(tarn::call_method(member, ID("islnk")));
        std::string link = symlink || hard_link ? fs_bytes(tarn::getattr(member, ID("linkname"))) : std::string();
        Names names, target;
        if (!unpacking.allows(fs_bytes(name), directory, symlink, hard_link, link, names, target))
            raise_exception(c, tarn::text({"Attempted path traversal in tar archive: ", name}));

        if (directory) {
            Time mtime = member_time(tarn::getattr(member, ID("mtime")));
            settle(c, tarn::without_gil([&] { return maker.directory(names, mtime); }), name);
        } else if (symlink) {
            settle(c, tarn::without_gil([&] { return maker.symlink(names, link); }), name);
        } else if (hard_link) {
            Attributes attributes = data_attributes(member);
            settle(c, tarn::without_gil([&] { return maker.hard_link(names, target, attributes); }), name);
        } else if (tarn::truth(tarn::call_method(member, ID("isreg")))) {
            Attributes attributes = data_attributes(member);
            Fd file;
            settle(c, tarn::without_gil([&] { return maker.file(names, !attributes.has_mode, file); }), name);
            copy_data(c, maker, tar, member, name, file.get(), names);
            settle(c, tarn::without_gil([&] { return maker.finish(file.get(), attributes, names); }), name);
        } else {
            // devices, FIFOs and kinds the tar module does not know
            raise_exception(c, tarn::text({"Attempted path traversal in tar archive: ", name}));
        }
    }
}

py::object download_file(Ctx& c, py::handle cloud_url, py::handle local_file) {
    log(c, ID("info"), ID("Downloading..."));
    log(c, ID("info"), tarn::text({"\tcloud url: ", cloud_url}));
    log(c, ID("info"), tarn::text({"\ttar.xz file: ", local_file}));

    py::object reply = tarn::call_method_kw(c.g(ID("requests")), ID("get"), {cloud_url},
                                            {{ID("stream"), tarn::boolean(true)},
                                             {ID("timeout"), c.g(ID("DOWNLOAD_MODEL_TIMEOUT"))}});
    py::object status = tarn::getattr(reply, ID("status_code"));
    if (compare(status, tarn::integer(200), Py_NE)) {
        log(c, ID("warning"), tarn::text({"failed downloading status code: ", status}));
        return tarn::boolean(false);
    }

    py::object length = tarn::call_method(tarn::getattr(reply, ID("headers")), ID("get"), {ID("Content-Length"), tarn::integer(0)});
    py::object total = builtin_call(c, ID("int"), {length});
    const bool announced = tarn::truth(total);
    py::object downloaded = tarn::integer(0);
    py::object last_pct = tarn::integer(-1);
    py::object hundred = tarn::integer(100), five = tarn::integer(5), zero = tarn::integer(0), kib = tarn::integer(1024);
    auto mebibytes = [&](py::handle bytes) {
        return binary(PyNumber_FloorDivide, binary(PyNumber_FloorDivide, bytes, kib), kib);
    };

    py::object file = tarn::call(c.builtin(ID("open")), {local_file, ID("wb")});
    with(file, [&](py::handle f) {
        py::object chunks = tarn::iter(
            tarn::call_method_kw(reply, ID("iter_content"), {}, {{ID("chunk_size"), tarn::integer(kChunkSize)}}));
        while (py::object chunk = tarn::next(chunks)) {
            tarn::call_method(f, ID("write"), {chunk});
            downloaded = binary(PyNumber_InPlaceAdd, downloaded, builtin_call(c, ID("len"), {chunk}));
            if (!announced) continue;
            py::object share = binary(PyNumber_TrueDivide, binary(PyNumber_Multiply, downloaded, hundred), total);
            py::object pct = builtin_call(c, ID("int"), {share});
            if (compare(pct, last_pct, Py_NE) && compare(binary(PyNumber_Remainder, pct, five), zero, Py_EQ)) {
                log(c, ID("info"), tarn::text({"Downloading... ", pct, "% (", mebibytes(downloaded), "MB / ",
                                               mebibytes(total), "MB)"}));
                last_pct = pct;
            }
        }
    });

    if (announced && compare(downloaded, total, Py_LT)) {
        log(c, ID("warning"), tarn::text({"Download incomplete: ", downloaded, "/", total, " bytes"}));
        return tarn::boolean(false);
    }
    return tarn::boolean(true);
}

// Runs `step`, ignoring an OSError it raises.
template <class Step>
void ignoring_os_error(Step&& step) {
    auto failure = tarn::capture(step);
    if (failure && !failure->matches(PyExc_OSError)) throw *failure;
}

py::object download_url(Ctx& c, py::handle cloud_url) {
    return tarn::catch_exception(
        [&]() -> py::object {
            py::object url_path = tarn::getattr(tarn::call(c.g(ID("urlparse")), {cloud_url}), ID("path"));
            py::object file_name = path_call(c, ID("basename"), {url_path});
            py::object model_name = tarn::call_method(file_name, ID("replace"), {ID(".tar.xz"), ID("")});
            // A path that ends in "/", "/." or "/.." names no model: joined to
            // the store it would give the store itself or its parent.
            if (tarn::contains(py::make_tuple("", ".", ".."), model_name)) {
                log(c, ID("warning"), tarn::text({"Failed to download from ", cloud_url, " - no model name in the url path ('",
                                                  model_name, "')"}));
                return py::none();
            }
            py::object base = c.g(ID("BASE_MODEL_DIR"));
            tarn::call_method_kw(c.g(ID("os")), ID("makedirs"), {base}, {{ID("exist_ok"), tarn::boolean(true)}});

            py::object local_file = path_call(c, ID("join"), {base, file_name});
            py::object model_dir = path_call(c, ID("join"), {base, model_name});

            if (tarn::truth(path_call(c, ID("isdir"), {model_dir}))) {
                // The archive is deleted only once everything is unpacked: a model
                // directory found beside it is what an unpacking cut short (the
                // process killed, the power gone) left behind.
                if (!tarn::eq(local_file, model_dir) && tarn::truth(path_call(c, ID("exists"), {local_file}))) {
                    log(c, ID("info"), tarn::text({"model dir left incomplete, unpacking again - ", model_dir}));
                    tarn::call_method(c.g(ID("shutil")), ID("rmtree"), {model_dir});
                } else {
                    log(c, ID("info"), tarn::text({"model dir already exists, skipping download - ", model_dir}));
                    return tarn::expect_text(model_dir);
                }
            } else if (tarn::truth(path_call(c, ID("exists"), {model_dir}))) {
                log(c, ID("info"), tarn::text({"remove model file (not a directory) - ", model_dir}));
                tarn::call_method(c.g(ID("os")), ID("remove"), {model_dir});
            }

            auto fetch = [&]() {
                return tarn::truth(tarn::call_kw(c.g(ID("download_file")), {},
                                                 {{ID("cloud_url"), cloud_url}, {ID("local_file"), local_file}}));
            };
            if (tarn::truth(path_call(c, ID("exists"), {local_file}))) {
                log(c, ID("info"), tarn::text({"tar.xz file already exists - ", local_file}));
                py::object description = tarn::call_method(c.g(ID("fm")), ID("from_file"), {local_file});
                bool valid = !description.is_none() && !tarn::contains(description, ID("empty"));
                if (!valid) {
                    log(c, ID("info"), tarn::text({"tar.xz is invalid, re-downloading - ", local_file}));
                    tarn::call_method(c.g(ID("os")), ID("remove"), {local_file});
                    if (!fetch()) return py::none();
                }
            } else if (!fetch()) {
                return py::none();
            }

            log(c, ID("info"), tarn::text({"Extracting model file - ", local_file, " to ", base}));
            // Nothing half-unpacked may stay behind as a model directory that a
            // later call would take as complete.
            auto clean_up = [&]() {
                ignoring_os_error([&] { tarn::call_method(c.g(ID("os")), ID("remove"), {local_file}); });
                ignoring_os_error([&] { tarn::call_method(c.g(ID("shutil")), ID("rmtree"), {model_dir}); });
            };
            auto failure = tarn::capture([&] {
                py::object archive = tarn::call(tarn::getattr(c.g(ID("tarfile")), ID("open")), {local_file, ID("r:xz")});
                with(archive, [&](py::handle tar) {
                    // The archive holds the one directory of its model's name:
                    // nothing beside it, in the store or in another model.
                    tarn::call_kw(c.g(ID("_safe_extract")), {tar, base}, {{ID("model"), model_name}});
                    if (!tarn::truth(path_call(c, ID("isdir"), {model_dir})))
                        raise_exception(c, tarn::text({"the archive holds no directory ", model_name}));
                    tarn::call_method(c.g(ID("os")), ID("remove"), {local_file});
                });
            });
            if (failure) {
                if (!failure->matches(PyExc_Exception)) {
                    // An interrupt passes on, after the same cleanup.
                    tarn::catch_exception([&] { clean_up(); }, [](py::error_already_set&) {});
                    throw *failure;
                }
                log(c, ID("warning"), tarn::text({"Failed to extracting tarxz ", local_file, " - ", failure->value()}));
                clean_up();
                return py::none();
            }
            log(c, ID("info"), ID("Finished the downloading"));
            return tarn::expect_text(model_dir);
        },
        [&](py::error_already_set& e) -> py::object {
            log(c, ID("warning"), tarn::text({"Failed to download from ", cloud_url, " - ", e.value()}));
            return py::none();
        });
}

// --- model type -----------------------------------------------------------

// Calls visit(name) for each entry directly in `dir` that is a directory
// (want_dirs) or else a file, in listing order.  Entry types come from the
// directory listing where it has them (a link is followed), else from
// os.path.isfile / os.path.isdir, which count any error as "no".
template <class Visit>
void each_entry(Ctx& c, py::handle dir, bool want_dirs, Visit&& visit) {
    py::object listing = tarn::call_method(c.g(ID("os")), ID("scandir"), {dir});
    with(listing, [&](py::handle entries) {
        py::object it = tarn::iter(entries);
        while (py::object entry = tarn::next(it)) {
            py::object name = tarn::getattr(entry, ID("name"));
            py::handle test = want_dirs ? ID("is_dir") : ID("is_file");
            bool yes = tarn::catch_exception(
                [&] { return tarn::truth(tarn::call_method(entry, test)); },
                [&](py::error_already_set& e) -> bool {
                    if (!e.matches(PyExc_OSError)) throw e;  // (the handler runs after the catch block)
                    py::object full = path_call(c, ID("join"), {dir, name});
                    return tarn::truth(path_call(c, want_dirs ? ID("isdir") : ID("isfile"), {full}));
                });
            if (yes) visit(name);
        }
    });
}

// The lower-cased extensions of the files directly in `dir`.
py::object extensions(Ctx& c, py::handle dir) {
    py::object found = tarn::steal(PySet_New(nullptr));
    py::object splitext = tarn::getattr(os_path(c), ID("splitext"));
    each_entry(c, dir, false, [&](py::handle name) {
        py::object ext = tarn::call_method(tarn::getitem(tarn::call(splitext, {name}), tarn::integer(1)), ID("lower"));
        if (TARN_ENTER(PySet_Add(found.ptr(), ext.ptr())) < 0) tarn::throw_error();
    });
    return found;
}

bool has_extensions(Ctx& c, std::initializer_list<const char*> wanted, py::handle dir) {
    py::object found = extensions(c, dir);
    for (const char* ext : wanted)
        if (!tarn::contains(found, py::str(ext))) return false;
    return true;
}

bool has_sub_dir(Ctx& c, py::handle wanted, py::handle dir) {
    py::list sub_dirs;
    each_entry(c, dir, true, [&](py::handle name) { tarn::append(sub_dirs, name); });
    return tarn::contains(sub_dirs, wanted);
}

py::object check_model_type(Ctx& c, py::handle model_dir) {
    auto type = [&](py::handle member) { return tarn::getattr(c.g(ID("MODEL_TYPE")), member); };
    auto path_has = [&](py::handle text, py::handle word) { return tarn::contains(text, word); };
    py::handle saved_model = ID("saved_model");

    if (has_extensions(c, {".weights"}, model_dir) && (path_has(model_dir, ID("yolov")) || path_has(model_dir, ID("yolo_"))))
        return type(ID("TF_YOLO"));
    if (has_extensions(c, {".xml", ".bin"}, model_dir)) return type(ID("OPENVINO"));
    if (has_extensions(c, {".tflite"}, model_dir)) return type(ID("TF_LITE"));
    if (has_extensions(c, {".trt"}, model_dir)) return type(ID("TensorRT"));
    if (path_has(tarn::call_method(model_dir, ID("lower")), ID("yolo")) &&
        (has_extensions(c, {".pb"}, model_dir) || has_sub_dir(c, saved_model, model_dir)))
        return type(ID("TF_YOLO"));
    if (has_sub_dir(c, saved_model, model_dir) &&
        has_extensions(c, {".pb"}, path_call(c, ID("join"), {model_dir, saved_model})))
        return type(ID("TF_V2"));
    if (!has_sub_dir(c, saved_model, model_dir) && has_extensions(c, {".pb"}, model_dir)) return type(ID("TF_V1"));
    if (has_extensions(c, {".weights"}, model_dir)) return type(ID("TF_V2"));
    if (has_extensions(c, {".cfg", ".pt"}, model_dir)) return type(ID("TORCH"));

    log(c, ID("warning"), tarn::text({"Could not determine model type for: ", model_dir}));
    return py::none();
}

}  // namespace

TARN_MODULE(fetch, "Model management: device token, model URL, download, safe unpacking and model type.") {
    for (const char* name : {"os", "time", "shutil", "requests", "tarfile", "json", "magic"}) m.import(name);
    m.import_from("typing", {"Optional"});
    m.import_from("urllib.parse", {"urlparse"});
    m.import_from("tarn_sdk.logging", {"get_logger"});
    m.import_from("tarn_sdk.constants", {"MODEL_TYPE"});
    m.import_from("tarn_sdk.constants.variables", {"TOKEN_FILE"});
    m.import_from("tarn_sdk.constants", {"BASE_MODEL_DIR", "MODEL_URL"});
    m.set("logger", tarn::call(m.get("get_logger"), {ID("MODEL")}));
    m.set("fm", tarn::call_kw(tarn::getattr(m.get("magic"), ID("Magic")), {},
                              {{ID("mime"), tarn::boolean(false)}, {ID("uncompress"), tarn::boolean(false)}}));
    m.set("DOWNLOAD_MODEL_TIMEOUT", tarn::integer(300));

    m.def<get_device_token>(
        "get_device_token", {}, "Optional[str]",
        "The device token: the text of the file TOKEN_FILE with every line feed removed (it may be empty).\n\n"
        "None, after a warning line, when the file is missing or cannot be read as UTF-8 text.");
    m.def<get_model_url>(
        "get_model_url", {arg("model_id", "str")}, "Optional[str]",
        "The archive URL of a model reference: the reference itself when it begins with \"http\", else the\n"
        "\"url\" that the model-URL service (MODEL_URL) gives for the key, asked with the device token.\n\n"
        "The token goes only to the service's own scheme, host and port, as requests connects: a redirect\n"
        "elsewhere, or one whose target holds a backslash, a control character or user information, is\n"
        "not followed.  None, after a warning line, when no token can be read, the request fails, the\n"
        "status is not 200 or the reply holds no text \"url\"; a null \"url\" gives None without one.");
    m.def<download_detection_model>(
        "download_detection_model", {arg("model_id", "str")}, "Optional[str]",
        "The directory of the unpacked model of a reference, under BASE_MODEL_DIR; a reference equal to\n"
        "MODEL_TYPE.INTERNAL comes back as it is.\n\n"
        "Failed attempts are logged and repeated one second apart until DOWNLOAD_MODEL_TIMEOUT seconds have\n"
        "passed since the start; then None.");
    m.def<check_model_type>(
        "check_model_type", {arg("model_dir", "str")}, "Optional[str]",
        "The MODEL_TYPE member that the names of the files and sub-directories directly in model_dir, and\n"
        "words of its path, point to.\n\n"
        "None, after a warning line, when no rule fits; a directory that cannot be listed raises the\n"
        "listing's OSError.");
    m.def<safe_extract>(
        "_safe_extract", {arg("tar", "tarfile.TarFile"), arg("path", "str"), kwonly("model", "Optional[str]") = py::none()},
        "None",
        "Unpacks the open tar archive into the directory path, member by member; with model, only into\n"
        "the directory path/model, which the archive may make.\n\n"
        "Each member is made by the kit itself, on the path that was checked, and never through a symbolic\n"
        "link: directories, regular files (their data read with tar.extractfile), symbolic links, and hard\n"
        "links to regular files.  A later member replaces a file or link of its name.  Modes are those of\n"
        "the tar module's 'data' filter, whatever the tar module offers: a file keeps no setuid, setgid or\n"
        "sticky bit and no write for group or others, has execute bits only when its owner has, and is\n"
        "readable and writable by its owner; a directory gets the default mode.  Owners are never taken\n"
        "from the archive.  Files, hard links and directories get the member's modification time (one\n"
        "that cannot be set is left).\n\n"
        "A member is refused when its name is absolute, holds \"..\", lies outside, is too long to look up,\n"
        "or goes through a link on disk; a link is refused when its target is absolute, or (a symbolic\n"
        "link's read from the link's directory, a hard link's from path) lies outside, has \"..\" after a\n"
        "name, or goes through a link.  So is a member that cannot be made as the archive names it: a\n"
        "device or FIFO, a directory over anything else, a file or link over a directory, a file or hard\n"
        "link over a link, a hard link to anything but a regular file, a link text the file system\n"
        "refuses.  A refused member raises\n"
        "Exception(\"Attempted path traversal in tar archive: <name>\"); the members before it stay\n"
        "extracted.  Errors of the tar module (a corrupt or truncated archive) propagate, and so do those\n"
        "of the file system, as OSError with the errno and the file name.");
    m.def<download_file>(
        "download_file", {arg("cloud_url", "str"), arg("local_file", "str")}, "bool",
        "Streams the body of cloud_url into local_file in chunks of 1 MiB, with progress lines.\n\n"
        "True when the body came whole, or when no length was announced.  False, after a warning line, for\n"
        "a status other than 200 (no file is written) or a body shorter than announced (the part stays).\n"
        "Transport and file errors propagate.");
    m.def<download_url>(
        "download_url", {arg("cloud_url", "str")}, "Optional[str]",
        "The model directory of an archive URL under BASE_MODEL_DIR: an existing one is reused; otherwise\n"
        "the archive is downloaded (or a valid one already on disk is taken), unpacked and deleted.\n\n"
        "The archive unpacks into BASE_MODEL_DIR and must make the one directory of the model's name there:\n"
        "a member outside it is refused, and an archive that does not make it fails.\n\n"
        "None, after a warning line, when the URL names no model or anything fails; a failed unpacking\n"
        "also removes the archive and the model directory.");
}
