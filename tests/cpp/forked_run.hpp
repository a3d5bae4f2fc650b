// Runs a computation in a forked child with a given TARNU_NUM_THREADS and
// returns the doubles it produced, so that tests can compare results for
// different worker counts bit for bit. The child starts a fresh worker pool
// on its first pass and reads the variable then.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnu::testing {

inline std::vector<double> run_forked(const char* num_threads,
                                      const std::function<std::vector<double>()>& compute) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(fds[0]);
        setenv("TARNU_NUM_THREADS", num_threads, 1);
        int code = 0;
        try {
            const std::vector<double> out = compute();
            const char* p = reinterpret_cast<const char*>(out.data());
            std::size_t left = out.size() * sizeof(double);
            while (left > 0) {
                const ssize_t w = write(fds[1], p, left);
                if (w <= 0) {
                    code = 3;
                    break;
                }
                p += w;
                left -= static_cast<std::size_t>(w);
            }
        } catch (...) {
            code = 2;
        }
        close(fds[1]);
        _exit(code);
    }
    close(fds[1]);
    std::vector<char> bytes;
    char buf[65536];
    for (;;) {
        const ssize_t r = read(fds[0], buf, sizeof buf);
        if (r <= 0) break;
        bytes.insert(bytes.end(), buf, buf + r);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("forked computation failed with status " + std::to_string(status));
    }
    std::vector<double> out(bytes.size() / sizeof(double));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
    return out;
}

// Bitwise equality of two result vectors (NaN payloads and signed zeros included).
inline bool bit_identical(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace tarnu::testing
