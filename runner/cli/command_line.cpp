// The runner's entry: arguments, then exactly one of help, listing or run, and
// the exit status.
#include "runner/cli/command_line.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "runner/capture/capture.hpp"
#include "runner/capture/capture_threads.hpp"
#include "runner/cli/list.hpp"
#include "runner/cli/options.hpp"
#include "runner/capture/run_ending.hpp"
#include "runner/cli/premature_exit.hpp"
#include "runner/execution/ending_watch.hpp"
#include "runner/execution/isolation.hpp"
#include "runner/execution/registration.hpp"
#include "runner/execution/registration_internal.hpp"
#include "runner/execution/run_options.hpp"
#include "runner/execution/verdict.hpp"
#include "runner/failure/failure.hpp"
#include "runner/failure/fatal_signals.hpp"
#include "runner/report/console_run.hpp"
#include "runner/text/io.hpp"
#include "runner/text/quote.hpp"
#include "runner/text/standard_descriptors.hpp"

// Defined only in a build made for coverage (by libgcov): writes the profile
// data that the process would otherwise write at exit. A weak reference
// costs nothing elsewhere; the build pulls the definition in when coverage
// is on (see runner/cli/CMakeLists.txt).
extern "C" void __gcov_dump(void) __attribute__((weak));

namespace ryn::runner {

namespace {

constexpr int failure_status = 101;

// The premature-exit marker: a file that exists for as long as the runner is
// in charge. Set once on the main thread before anything else happens, and
// removed on each of the runner's own ways out, so that a process that ends
// any other way (a test calling exit, a crash) leaves it behind.
std::optional<PrematureExitMarker>& premature_exit_marker() {
    static std::optional<PrematureExitMarker> marker;
    return marker;
}

void remove_premature_exit_marker() {
    if (std::optional<PrematureExitMarker>& marker = premature_exit_marker()) {
        marker->remove();
        marker.reset();
    }
}

// Ends the process with the failure status the way a passed run ends: atexit
// handlers and static destructors run, stdio is flushed, and a build made
// for coverage writes its data. Only when a run left test threads running
// (a fail-fast stop, a report error) is that unsafe, since those threads may
// still use what the destructors tear down: then stdio is flushed and the
// coverage data written by hand before the process leaves at once.
[[noreturn]] void exit_failed() {
    remove_premature_exit_marker();
    if (!test_threads_abandoned()) std::exit(failure_status);
    std::fflush(nullptr);
    if (__gcov_dump != nullptr) __gcov_dump();
    std::_Exit(failure_status);
}

// A writer whose reader has gone gets the broken-pipe signal. Ignoring it
// makes that an ordinary write error (EPIPE), but an ignored signal stays
// ignored across exec, so every program a test starts would inherit it; a
// handler that does nothing has the same effect here and is reset to the
// default by exec. A disposition the process was started with (ignored
// already, or a handler of the program's own) is left as it is.
void on_broken_pipe(int) {}

void make_broken_pipes_write_errors() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        (current.sa_flags & SA_SIGINFO) != 0)
        return;
    struct sigaction quiet {};
    quiet.sa_handler = on_broken_pipe;
    quiet.sa_flags = SA_RESTART;
    sigemptyset(&quiet.sa_mask);
    sigaction(SIGPIPE, &quiet, nullptr);
}

void print_error(std::string_view text) {
    std::string line = "error: ";
    line += text;
    line += '\n';
    // Standard error is where a failed write would be told: with it gone
    // there is no one left to tell, and the exit status still says it.
    (void)write_all(2, line);
}

// An I/O error of a listing or a run ends the program with the one message
// such errors share.
[[noreturn]] void exit_on_io_error(const IoError& error) {
    print_error("io error when listing tests: " + describe(error));
    exit_failed();
}

// The process's arguments as the C library found them at start-up: it hands
// them to every function of the start-up list (.init_array), before `main`
// runs. The pointers are copied, so that a program's own `main` that
// rearranges `argv` (as getopt does) before it calls the runner changes
// nothing here; the strings stay where the kernel put them, as
// /proc/self/cmdline shows them. That spares opening and reading that file at
// every start.
int startup_argument_count = -1;
char** startup_arguments = nullptr;

#if defined(__GLIBC__)
void keep_startup_arguments(int argc, char** argv, char**) {
    if (argc < 0 || argv == nullptr) return;
    auto** copy = static_cast<char**>(std::malloc(sizeof(char*) * (static_cast<std::size_t>(argc) + 1)));
    if (copy == nullptr) return;
    for (int i = 0; i < argc; ++i) copy[i] = argv[i];
    copy[argc] = nullptr;
    startup_arguments = copy;
    startup_argument_count = argc;
}

[[gnu::section(".init_array"),
  gnu::used]] void (*const keep_startup_arguments_at_start)(int, char**, char**) = keep_startup_arguments;
#endif

// The process's own arguments as the kernel recorded them; they are read
// rather than handed down by `main`, so the entry needs to pass nothing.
// Without the start-up copy (a C library that passes the start-up list no
// arguments), from /proc.
std::vector<std::string> read_process_arguments() {
    if (startup_arguments != nullptr) {
        std::vector<std::string> args;
        args.reserve(static_cast<std::size_t>(startup_argument_count));
        for (int i = 0; i < startup_argument_count; ++i) args.emplace_back(startup_arguments[i]);
        return args;
    }
    int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        raise_failure(Payload("cannot read the process arguments from /proc/self/cmdline: " +
                              describe(IoError{errno})));
    }
    FileHandle file(fd);
    std::string bytes;
    if (IoResult read = read_all(file.get(), bytes); !read) {
        raise_failure(Payload("cannot read the process arguments from /proc/self/cmdline: " + describe(read.error())));
    }
    return split_command_line(bytes);
}

std::string source_position(const TestDescriptor& d) {
    if (d.source_path.empty()) return "no source position";
    return std::string(d.source_path) + ":" + std::to_string(d.start_line) + ":" + std::to_string(d.start_column);
}

class DiscardingSink final : public OutputSink {
public:
    IoResult write(std::string_view) override { return {}; }
};

// A worker of an isolated run: the runner that started it reports and
// writes every file, so the worker only runs its list and sends the events
// back, and ends with the status of its own run: 0 when the list was done.
// (An exit call in a test still runs the handlers, as it would in-process.)
[[noreturn]] void run_as_worker_and_end(const RunOptions& options, TestList tests, bool capture) {
    RunOptions worker_options = options;
    worker_options.log_file.reset();
    worker_options.xml_output_file.reset();
    worker_options.shard_status_file.reset();
    if (capture) {
        install_capture_inheritance();
        install_abort_dump_hook();
    }
    want_endings_handed_over(true);
    let_repeated_outside_signals_wait(true);
    // The runner carries on past a crash here already.
    suggest_isolation_after_crashes(false);
    IoResult ran = run_as_worker(worker_options, tests);
    if (capture) remove_abort_dump_hook();
    if (ending_handed_over()) end_process_as_handed_over();
    // Without the program's atexit handlers and static destructors: those
    // run once, in the runner, as they do after an in-process run (what they
    // print would otherwise be there twice). Stdio is flushed and coverage
    // data written, so nothing the tests did is lost.
    const int status = ran ? 0 : failure_status;
    std::fflush(nullptr);
    if (__gcov_dump != nullptr) __gcov_dump();
    std::_Exit(status);
}

}  // namespace

std::optional<std::string> duplicate_name_error(TestList tests) {
    const std::optional<DuplicateName> duplicate = find_duplicate_name(tests);
    if (!duplicate) return std::nullopt;
    return "two tests are named `" + std::string(duplicate->first->name) + "` (" + source_position(*duplicate->first) +
           " and " + source_position(*duplicate->second) + "); test names must be unique";
}

std::vector<std::string> split_command_line(std::string_view bytes) {
    std::vector<std::string> args;
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\0');
        args.emplace_back(bytes.substr(0, end));
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
    }
    return args;
}

namespace {
void run_main(TestList tests, std::optional<std::vector<std::string>> given_args);
}  // namespace

void runner_main(TestList tests) { run_main(tests, std::nullopt); }

void runner_main(TestList tests, std::span<const std::string> args) {
    run_main(tests, std::vector<std::string>(args.begin(), args.end()));
}

void detail::runner_main_with(TestList tests, const std::string* args, std::size_t count) {
    runner_main(tests, std::span<const std::string>(args, count));
}

namespace {

void run_main(TestList tests, std::optional<std::vector<std::string>> given_args) {
    // Before any file is opened: a closed standard descriptor would hand its
    // number to the next file, and the report or failure reports with it.
    occupy_closed_standard_descriptors();
    // First of all: a reader that closes its end of a pipe must show up as an
    // ordinary write error, not kill the process silently.
    make_broken_pipes_write_errors();
    install_fatal_signal_handlers();
    // The report's own copy of descriptor 1, taken before any test can
    // point descriptor 1 elsewhere.
    (void)standard_output_descriptor();
    // An unbuffered stdout in every mode: with capture off, what a test
    // prints must interleave with the report's own direct writes in the
    // order it happened.
    prepare_standard_streams();

    if (std::optional<std::string> marker = text_setting(premature_exit_file_setting)) {
        // Created before anything else, so that every way out from here on
        // is one the marker covers.
        auto created = PrematureExitMarker::create(*marker);
        if (!created) {
            exit_on_io_error(created.error());
        }
        premature_exit_marker() = std::move(*created);
    }

    // Selection, listings and reports all take a name for one test; a list
    // that names two is refused before anything else is done, whatever is
    // asked. Whether the list is in strict name order is found out once,
    // here, for all that follows (the registered list knows it already).
    tests = tests.with_strict_name_order(tests.in_strict_name_order());
    if (std::optional<std::string> error = duplicate_name_error(tests)) {
        print_error(*error);
        exit_failed();
    }

    try {
        std::vector<std::string> args = given_args ? std::move(*given_args) : read_process_arguments();
        for (const std::string& arg : args) {
            if (!is_valid_utf8(arg))
                raise_failure(Payload("argument is not valid Unicode: " + quoted_text(arg, QuoteStyle::Text)));
        }

        // No copy of the list: it outlives the run, and selection copies the
        // descriptors it keeps. Copying a long list here would cost a pass
        // over all of it even when --exact picks a few tests out of it.
        // A worker of an isolated run reads the same arguments as its
        // runner, which has said whatever they make it say already.
        DiscardingSink discarded_out;
        DiscardingSink discarded_err;
        auto parsed = is_worker() ? parse_run_options(args, process_setting, discarded_out, discarded_err)
                                  : parse_run_options(args);
        if (std::holds_alternative<HelpShown>(parsed)) {
            remove_premature_exit_marker();
            return;
        }
        if (const std::string* error = std::get_if<std::string>(&parsed)) {
            print_error(*error);
            exit_failed();
        }
        const RunOptions& options = std::get<RunOptions>(parsed);

        // Whoever split the tests learns that the split is honoured; the
        // listing honours it too.
        if (options.shard_status_file) {
            if (auto touched = touch_file(*options.shard_status_file); !touched) {
                exit_on_io_error(touched.error());
            }
        }

        if (options.list_only) {
            if (auto listed = print_test_list(options, tests); !listed) {
                exit_on_io_error(listed.error());
            }
            remove_premature_exit_marker();
            return;
        }

        const bool capture = !options.no_capture;
        if (is_worker()) run_as_worker_and_end(options, tests, capture);
        // Read before the run starts, so that a bad value stops it before
        // any report output.
        use_isolation(read_isolation_settings(), args);
        if (capture) {
            install_capture_inheritance();
            install_abort_dump_hook();
        }
        // Endings that a test brings about are handed over to this thread,
        // which completes the report and then ends the process as asked.
        want_endings_handed_over(true);
        std::expected<bool, IoError> succeeded = run_tests_console(options, tests);
        // From here on a failure that ends the process has no test output to
        // dump; the inheritance of capture targets stays for good.
        if (capture) remove_abort_dump_hook();

        if (ending_handed_over()) {
            // A test ended the process, or a signal from outside ended the
            // run: the report is complete now, and the ending goes on (the
            // premature-exit marker stays: the run was cut short).
            if (!succeeded) print_error("io error when listing tests: " + describe(succeeded.error()));
            end_process_as_handed_over();
        }
        if (!succeeded) {
            exit_on_io_error(succeeded.error());
        }
        if (!*succeeded) exit_failed();
        remove_premature_exit_marker();
    } catch (const Failure&) {
        // Raised on this thread (a bad argument or setting, or inside the run's
        // set-up); its report is already on standard error.
        exit_failed();
    }
}

}  // namespace

}  // namespace ryn::runner
