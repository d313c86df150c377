// Germvane::ModelApply: the model-scoring pass of `apply` (socket pair, relay thread tailing the growing output,
// worker thread running the germline model's streamer on the other end, the end byte).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/vcall/Germvane.h"
#include "algo/vmodel/DNAModelStreamer.h"
#include "algo/vmodel/Gbdt.h"
#include "algo/vmodel/VariantModelInputs.h"
#include "base/Exception.h"
#include "base/OutputFiles.h"
#include "base/thread_coop.h"

namespace {

bool endsWithGz(const std::string& s) { return s.size() >= 3 && s.compare(s.size() - 3, 3, ".gz") == 0; }

// Writes all of [data, data + n) to a socket; false when the peer is gone or the write fails.
bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= (size_t)w;
    }
    return true;
}

// Reads the bundle and loads its boosters once, then drops them. The scorer can only load the bundle once it has
// read the caller's header, which for a short run arrives with the last piece; done here, while the caller is
// still calling, the gradient-boosting library's start-up and the file read are out of the way by then. The
// scorer loads and checks the bundle itself as before, so whatever fails here is left to it to report.
void preloadModel(const std::string& path) {
    try {
        std::string header, text;
        if (!readModelFile(path, header, text)) return;
        const nlohmann::json j = nlohmann::json::parse(text);
        if (!j.is_object()) return;
        for (const char* key : {"SNP_model", "INDEL_model"}) {
            const auto it = j.find(key);
            if (it == j.end() || !it->is_string()) continue;
            std::unique_ptr<GbdtBooster> booster;
            int iterations = 0;
            GbdtBooster::loadModelFromString(it->get<std::string>(), &iterations, &booster);
        }
    } catch (...) {
    }
}

}  // namespace

Germvane::ModelApply::ModelApply(const std::string& out, const std::string& sc, const std::string& m,
                                 const std::string& a)
    : output(out), scored(sc), model(m), algoName(a) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket) != 0) {
        socket[0] = socket[1] = -1;
        throw RuntimeError(algoName + ": Failed to create socket pair: " + strerror(errno));
    }
}

Germvane::ModelApply::~ModelApply() {
    if (worker.joinable()) {
        // The run ended before close: stop both threads (the streamer sees the end of its input, the relay its
        // end of the socket) and wait for them.
        if (socket[1] >= 0) ::shutdown(socket[1], SHUT_RDWR);
        worker.join();
    }
    for (int& fd : socket)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

std::string Germvane::ModelApply::inputName(int fd, const std::string& out) {
    return "&" + std::to_string(fd) + (endsWithGz(out) ? ".gz" : "");
}

void Germvane::ModelApply::start(thread_coop* pool) { worker = std::thread([this, pool] { run(pool); }); }

void Germvane::ModelApply::finish() {
    if (worker.joinable()) {
        const char end = 1;
        if (socket[1] >= 0) sendAll(socket[1], &end, 1);
        worker.join();
    }
    std::exception_ptr e;
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        e = error;
        error = nullptr;
    }
    if (e) std::rethrow_exception(e);
}

void Germvane::ModelApply::fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(errorMutex);
    if (!error) error = e;
}

void Germvane::ModelApply::run(thread_coop* pool) {
    std::thread relayThread([this] { relay(); });
    try {
        // The streamer owns and closes the descriptor it reads, so it gets a copy of end 1: end 1 itself stays
        // open for the end byte and is closed once, by the destructor.
        const int fd = ::fcntl(socket[1], F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw RuntimeError(algoName + ": Failed to create socket pair: " + strerror(errno));
        preloadModel(model);
        // The streamer takes the descriptor over at once (also when it fails later in its construction).
        std::unique_ptr<DNAModelApply::Streamer> streamer(
            new DNAModelApply::Streamer(inputName(fd, output), scored, model, algoName, ""));
        const int workers = pool ? std::max(1, pool->thread_count()) : 1;
        streamer->run(pool, 16 * workers);
        streamer.reset();
    } catch (...) {
        fail(std::current_exception());
        // The relay must not block on a socket nobody reads any more.
        ::shutdown(socket[1], SHUT_RDWR);
    }
    relayThread.join();
}

void Germvane::ModelApply::relay() {
    auto pollError = [this](int err) {
        return RuntimeError(algoName + ": Failed to poll socket: " + strerror(err));
    };
    int in = -1;
    try {
        // While the run stages its outputs, the data lies in the staged file.
        in = ::open(OutputFiles::currentPath(output).c_str(), O_RDONLY | O_CLOEXEC);
        const int openError = errno;
        std::vector<char> buffer(65536);
        bool endSeen = false;
        for (;;) {
            const ssize_t n = in < 0 ? -1 : ::read(in, buffer.data(), buffer.size());
            if (n < 0) {
                if (in >= 0 && errno == EINTR) continue;
                throw pollError(in < 0 ? openError : errno);
            }
            if (n > 0) {
                if (!sendAll(socket[0], buffer.data(), (size_t)n)) break;  // the streamer has stopped
                continue;
            }
            if (endSeen) break;
            struct pollfd p = {socket[0], POLLIN, 0};
            const int r = ::poll(&p, 1, 10);
            if (r < 0) {
                if (errno == EINTR) continue;
                throw pollError(errno);
            }
            if (r > 0) {
                char b;
                const ssize_t got = ::recv(socket[0], &b, 1, 0);
                if (got == 1) {
                    endSeen = true;
                } else if (got == 0) {
                    break;  // the other end was shut down: the streamer has stopped
                } else if (errno != EINTR) {
                    throw pollError(errno);
                }
            }
        }
    } catch (...) {
        fail(std::current_exception());
    }
    if (in >= 0) ::close(in);
    // Closing end 0 ends the streamer's input.
    ::close(socket[0]);
    socket[0] = -1;
}
