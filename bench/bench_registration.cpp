// Wall time of one registration per method, with one worker and with one
// worker per processor, and of normal estimation (k = 30).
//
//   bench_registration [--quick] [--large] [--iterations N] [--method NAME]
//                      [--points N] [--noise SIGMA]
//
// Clouds: the target is a random sample of a smooth, non-symmetric height
// field over [-1, 1]²; the source is another sample of the same surface moved
// by a known rigid motion (15° about a skew axis, a translation of about 10%
// of the cloud's width), so every nearest-neighbour query has real work to
// do. Both samples carry Gaussian noise (σ = 0.001 by default, 0.05% of the
// width), as a scan would. 100k points in each cloud by default; --large adds
// 1M points (one run per entry; it takes far longer, see bench/README.md),
// --points N runs N points only, --method NAME one method only, --quick takes
// one run per entry instead of the best of up to three.
//
// Each registration runs with tolerance 0, so it never stops early: every
// ν stage of a robust method runs its full budget (max_iterations, capped at
// 7, 8, 9, ... for robust_point_to_plane). All other options are the defaults
// a Python caller gets for that method. The figure is the wall time of the
// whole register_with_normals call divided by Registration::iterations: it
// includes the input checks, normalisation of both clouds, the k-d tree
// build, the target spacing (robust methods), every correspondence pass
// (also those of line searches and energy-guard restarts) and the final
// statistics. The point-to-plane methods get the exact surface normals; the
// time of estimate_normals is reported on its own.
//
// The worker pool takes its size from TARNU_NUM_THREADS once, at its first
// pass, so each worker count runs in a child process: the parent re-executes
// this program with --child and TARNU_NUM_THREADS set, reads the child's
// result lines from a pipe and prints Markdown tables.
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "method_defaults.hpp"
#include "../tests/cpp/clouds.hpp"
#include "normals/normal_estimation.hpp"
#include "parallel/worker_pool.hpp"
#include "records/method.hpp"
#include "records/point.hpp"
#include "records/registration_config.hpp"
#include "records/registration_result.hpp"
#include "records/similarity.hpp"
#include "registration/entry.hpp"
#include "search/kdtree.hpp"

using tarnu::Method;
using tarnu::Point3;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best (smallest) wall time of up to `reps` runs of fn; no further run starts
// once the runs so far took `budget` seconds in all.
double best_time(int reps, const std::function<void()>& fn, double budget = 20.0) {
    double best = 1e300;
    double spent = 0.0;
    for (int r = 0; r < reps && (r == 0 || spent < budget); ++r) {
        const auto t0 = Clock::now();
        fn();
        const double t = seconds_since(t0);
        best = std::min(best, t);
        spent += t;
    }
    return best;
}

struct Options {
    bool quick = false;
    bool large = false;
    bool child = false;
    std::uint64_t iterations = 10;
    std::optional<std::string> method;  // only this method
    std::optional<std::size_t> points;  // only this cloud size
    double noise = 0.001;
};

constexpr Method METHODS[] = {Method::Icp, Method::FastIcp, Method::RobustIcp,
                              Method::PointToPlane, Method::RobustPointToPlane};

// The configuration a Python caller gets by default for `m`, with a fixed
// iteration budget and no early stop.
tarnu::RegistrationConfig bench_config(Method m, std::uint64_t iterations) {
    tarnu::RegistrationConfig c = tarnu::default_config(m);
    c.max_iterations = iterations;
    c.tolerance = 0.0;
    return c;
}

struct Pair {
    std::vector<Point3> source;
    std::vector<Point3> target;
    std::vector<Point3> target_normals;
    tarnu::Similarity truth;  // maps the source onto the target
};

void add_noise(std::vector<Point3>& pts, double sigma, unsigned seed) {
    if (sigma == 0.0) return;
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g(0.0, sigma);
    for (Point3& p : pts) p = {p.x + g(rng), p.y + g(rng), p.z + g(rng)};
}

Pair make_pair(std::size_t n, double noise) {
    const tarnu::Similarity motion = tarnu::testing::rigid_motion(
        {0.3, -0.5, 0.8}, 15.0 * M_PI / 180.0, {0.15, -0.10, 0.08});
    Pair p;
    p.target = tarnu::testing::surface_cloud(n, 11);
    p.target_normals = tarnu::testing::surface_normals(p.target);
    add_noise(p.target, noise, 12);
    std::vector<Point3> sample = tarnu::testing::surface_cloud(n, 29);
    add_noise(sample, noise, 30);
    p.source = tarnu::testing::transformed(motion, sample);
    p.truth = tarnu::testing::inverse_rigid(motion);
    return p;
}

// ---------------------------------------------------------------- child

int run_child(const Options& opt) {
    std::printf("workers %zu\n", tarnu::worker_count());
    std::vector<std::size_t> sizes{100000};
    if (opt.large) sizes.push_back(1000000);
    if (opt.points) sizes = {*opt.points};
    for (std::size_t n : sizes) {
        const Pair pair = make_pair(n, opt.noise);
        const int reps = (opt.quick || n > 100000) ? 1 : 3;


        const double build = best_time(reps, [&] { tarnu::KdTree tree(pair.target); });
        std::printf("tree %zu %.9g\n", n, build);

        const double normals = best_time(reps, [&] {
            auto r = tarnu::estimate_normals(pair.target, 30);
            if (!r) std::abort();
        });
        std::printf("normals %zu %.9g\n", n, normals);
        std::fflush(stdout);

        for (Method m : METHODS) {
            if (opt.method && *opt.method != tarnu::method_row(m).name) continue;
            const tarnu::RegistrationConfig cfg = bench_config(m, opt.iterations);
            std::optional<std::span<const Point3>> nrm;
            if (tarnu::needs_normals(m)) nrm = std::span<const Point3>(pair.target_normals);
            tarnu::Registration result;
            const double t = best_time(reps, [&] {
                auto r = tarnu::register_with_normals(pair.source, pair.target, nrm, cfg);
                if (!r) {
                    std::fprintf(stderr, "registration failed: %s\n", r.error().message().c_str());
                    std::exit(2);
                }
                result = *r;
            });
            const double rot_deg =
                tarnu::testing::rotation_error(result.rotation, pair.truth.rotation) * 180.0 / M_PI;
            const double trans = tarnu::testing::translation_error(result.translation,
                                                                   pair.truth.translation);
            std::printf("reg %s %zu %llu %.9g %.6g %.6g %.6g\n",
                        std::string(tarnu::method_row(m).name).c_str(), n,
                        static_cast<unsigned long long>(result.iterations), t, rot_deg, trans,
                        result.rmse);
            std::fflush(stdout);
        }
    }
    return 0;
}

// ---------------------------------------------------------------- parent

struct RegLine {
    std::uint64_t iterations = 0;
    double seconds = 0.0;
    double rot_deg = 0.0;
    double trans = 0.0;
    double rmse = 0.0;
};

struct ChildResult {
    std::size_t workers = 0;
    std::map<std::size_t, double> tree;
    std::map<std::size_t, double> normals;
    std::map<std::pair<std::string, std::size_t>, RegLine> reg;
};

// Runs this program again with --child and TARNU_NUM_THREADS=threads, echoing
// progress to stderr, and parses its result lines.
ChildResult run_child_process(std::size_t threads, const Options& opt) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const std::string threads_text = std::to_string(threads);
    const std::string iter_text = std::to_string(opt.iterations);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        setenv("TARNU_NUM_THREADS", threads_text.c_str(), 1);
        std::vector<const char*> args{"bench_registration", "--child", "--iterations",
                                      iter_text.c_str()};
        if (opt.quick) args.push_back("--quick");
        if (opt.large) args.push_back("--large");
        char noise_text[32];
        std::snprintf(noise_text, sizeof noise_text, "%.17g", opt.noise);
        args.push_back("--noise");
        args.push_back(noise_text);
        const std::string points_text = opt.points ? std::to_string(*opt.points) : "";
        if (opt.points) {
            args.push_back("--points");
            args.push_back(points_text.c_str());
        }
        if (opt.method) {
            args.push_back("--method");
            args.push_back(opt.method->c_str());
        }
        args.push_back(nullptr);
        execv("/proc/self/exe", const_cast<char* const*>(args.data()));
        std::perror("execv /proc/self/exe");
        _exit(127);
    }
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    ChildResult out;
    char line[512];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        std::fprintf(stderr, "  [%zu thread(s)] %s", threads, line);
        char name[64];
        std::size_t n = 0;
        double s = 0.0;
        unsigned long long it = 0;
        RegLine r;
        if (std::sscanf(line, "workers %zu", &n) == 1) {
            out.workers = n;
        } else if (std::sscanf(line, "tree %zu %lf", &n, &s) == 2) {
            out.tree[n] = s;
        } else if (std::sscanf(line, "normals %zu %lf", &n, &s) == 2) {
            out.normals[n] = s;
        } else if (std::sscanf(line, "reg %63s %zu %llu %lf %lf %lf %lf", name, &n, &it,
                               &r.seconds, &r.rot_deg, &r.trans, &r.rmse) == 7) {
            r.iterations = it;
            out.reg[{name, n}] = r;
        }
    }
    std::fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child with %zu thread(s) failed\n", threads);
        std::exit(1);
    }
    return out;
}

std::string points_label(std::size_t n) {
    if (n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
    if (n % 1000 == 0) return std::to_string(n / 1000) + "k";
    return std::to_string(n);
}

int run_parent(const Options& opt) {
    // One worker per processor this process may run on, as the pool's default.
    cpu_set_t set;
    CPU_ZERO(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const std::size_t nproc = sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0
                                  ? static_cast<std::size_t>(CPU_COUNT(&set))
                                  : static_cast<std::size_t>(online > 0 ? online : 1);
    std::fprintf(stderr, "bench_registration: 1 and %zu worker(s), max_iterations %llu\n", nproc,
                 static_cast<unsigned long long>(opt.iterations));
    const auto t0 = Clock::now();
    const ChildResult one = run_child_process(1, opt);
    const ChildResult all = nproc > 1 ? run_child_process(nproc, opt) : one;
    const std::size_t N = all.workers;

    std::printf("## Registration, tolerance 0, max_iterations %llu, %zu processors\n\n",
                static_cast<unsigned long long>(opt.iterations), nproc);
    std::printf(
        "ms/iter = wall time of one register_with_normals call / Registration::iterations "
        "(includes checks, normalisation, k-d tree build, target spacing, all iterations "
        "with their line-search passes, final statistics). Best of up to 3 runs for clouds of "
        "at most 100k points (fewer once 20 s are spent on one entry), 1 run above; "
        "--quick: 1 run. Point noise sigma %g (clouds 2 wide). Rotation error: of the "
        "1-thread result against the true motion.\n\n",
        opt.noise);
    std::printf(
        "| method | points | iterations | ms/iter (1 thread) | ms/iter (%zu threads) | speed-up "
        "| efficiency | rot. error (°) |\n",
        N);
    std::printf("|---|---|---|---|---|---|---|---|\n");
    std::vector<std::size_t> sizes;
    for (const auto& [n, s] : one.tree) {
        (void)s;
        sizes.push_back(n);
    }
    for (std::size_t n : sizes) {
        for (Method m : METHODS) {
            const std::string name(tarnu::method_row(m).name);
            const auto a = one.reg.find({name, n});
            const auto b = all.reg.find({name, n});
            if (a == one.reg.end() || b == all.reg.end()) continue;
            const double ms1 = 1e3 * a->second.seconds / static_cast<double>(a->second.iterations);
            const double msn = 1e3 * b->second.seconds / static_cast<double>(b->second.iterations);
            const double speedup = ms1 / msn;
            std::printf("| %s | %s | %llu | %.2f | %.2f | %.2f | %.0f%% | %.2g |\n", name.c_str(),
                        points_label(n).c_str(),
                        static_cast<unsigned long long>(a->second.iterations), ms1, msn, speedup,
                        100.0 * speedup / static_cast<double>(N), a->second.rot_deg);
        }
    }

    std::printf("\n## Fixed costs\n\n");
    std::printf("| what | points | ms (1 thread) | ms (%zu threads) | speed-up | efficiency |\n", N);
    std::printf("|---|---|---|---|---|---|\n");
    for (std::size_t n : sizes) {
        const double t1 = 1e3 * one.normals.at(n), tn = 1e3 * all.normals.at(n);
        std::printf("| estimate_normals k=30 | %s | %.1f | %.1f | %.2f | %.0f%% |\n",
                    points_label(n).c_str(), t1, tn, t1 / tn,
                    100.0 * t1 / tn / static_cast<double>(N));
    }
    for (std::size_t n : sizes) {
        const double t1 = 1e3 * one.tree.at(n), tn = 1e3 * all.tree.at(n);
        std::printf("| k-d tree build (in every call) | %s | %.1f | %.1f | %.2f | %.0f%% |\n",
                    points_label(n).c_str(), t1, tn, t1 / tn,
                    100.0 * t1 / tn / static_cast<double>(N));
    }
    std::fprintf(stderr, "bench_registration: %.1f s in all\n", seconds_since(t0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            opt.quick = true;
        } else if (std::strcmp(argv[i], "--large") == 0) {
            opt.large = true;
        } else if (std::strcmp(argv[i], "--child") == 0) {
            opt.child = true;
        } else if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
            const long long v = std::atoll(argv[++i]);
            if (v < 1) {
                std::fprintf(stderr, "--iterations needs a positive count\n");
                return 1;
            }
            opt.iterations = static_cast<std::uint64_t>(v);
        } else if (std::strcmp(argv[i], "--noise") == 0 && i + 1 < argc) {
            opt.noise = std::atof(argv[++i]);
            if (!(opt.noise >= 0.0) || !std::isfinite(opt.noise)) {
                std::fprintf(stderr, "--noise needs a finite sigma >= 0\n");
                return 1;
            }
        } else if (std::strcmp(argv[i], "--method") == 0 && i + 1 < argc) {
            opt.method = argv[++i];
            if (!tarnu::parse_method(*opt.method)) {
                std::fprintf(stderr, "unknown method '%s'\n", opt.method->c_str());
                return 1;
            }
        } else if (std::strcmp(argv[i], "--points") == 0 && i + 1 < argc) {
            const long long v = std::atoll(argv[++i]);
            if (v < 1) {
                std::fprintf(stderr, "--points needs a positive count\n");
                return 1;
            }
            opt.points = static_cast<std::size_t>(v);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--large] [--iterations N] [--method NAME] "
                         "[--points N] [--noise SIGMA]\n",
                         argv[0]);
            return 1;
        }
    }
    return opt.child ? run_child(opt) : run_parent(opt);
}
