// zorv-testserver: the loopback media server as a program, for the demo and for
// trying a client by hand. Runs until SIGINT or SIGTERM.

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <zorv/testserver/TestServer.h>

namespace {

// Prints the option summary to stderr; main calls it for --help (exit status 0) and for any
// unknown argument or an option that needs a value but is the last argument (exit status 2).
void usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--host ADDRESS] [--port N] [--user NAME] [--password-file FILE]\n"
                 "          [--relay | --no-relay] [--verbose] [--summary SECONDS]\n"
                 "          [--record N] [--send-rate BYTES] [--join-burst]\n"
                 "  --host           listen address, 127.0.0.1 (default) or ::1\n"
                 "  --port           TCP port (default 1935; 0 picks a free one)\n"
                 "  --user           require a login with this user name; the password is read\n"
                 "                   from --password-file or the environment variable\n"
                 "                   ZORV_TESTSERVER_PASSWORD\n"
                 "  --password PASS  also accepted, but visible to other local users\n"
                 "  --relay          relay published streams to their players (default)\n"
                 "  --no-relay       do not relay\n"
                 "  --verbose        log connections and commands to stderr, and a line per\n"
                 "                   stream every 5 s (rates in and out, bytes waiting)\n"
                 "  --summary S      seconds between those lines (0: none)\n"
                 "  --record N       keep the last N messages received (default 0: none, so\n"
                 "                   that a long run does not grow the server)\n"
                 "  --send-rate B    send at most B bytes a second to each connection\n"
                 "  --join-burst     send a joining player what came since the last key frame\n"
                 "                   at once, as servers with a group-of-pictures cache do\n",
                 program);
}

// A whole non-negative number, else false.
bool readCount(const char* text, uint64_t& value)
{
    // strtoull reports its stop position through end and range overflow through errno, so both are
    // reset or captured before the call.
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    // Rejects empty text (end == text), trailing characters such as "12x", values beyond unsigned
    // long long (errno ERANGE) and a leading minus, which strtoull would otherwise wrap to a huge
    // number; "12" gives 12.
    if (end == text || *end != '\0' || errno != 0 || text[0] == '-') {
        return false;
    }
    value = n;
    return true;
}

// Only the first line of the file is the password; an empty file fails, while an empty first line
// gives an empty password and succeeds.
bool readPasswordFile(const char* path, std::string& password)
{
    std::ifstream in(path);
    if (!in || !std::getline(in, password)) {
        return false;
    }
    // Drops the carriage return that a file with CRLF line endings leaves at the end of the line.
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    zorva::testserver::Options options;
    // The program's defaults differ from Options: the standard port instead of an ephemeral one,
    // and no record kept, so that a long manual run does not grow memory.
    options.port = 1935;
    options.recordLimit = 0;
    bool havePassword = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A value option given as the last argument fails its branch condition and falls through
        // to usage with exit status 2.
        const bool hasValue = i + 1 < argc;
        if (arg == "--host" && hasValue) {
            options.host = argv[++i];
        } else if (arg == "--port" && hasValue) {
            char* end = nullptr;
            const long port = std::strtol(argv[++i], &end, 10);
            // Port 0 passes the range check and asks the server for an ephemeral port, which the
            // startup line then reports.
            if (end == argv[i] || *end != '\0' || port < 0 || port > 65535) {
                std::fprintf(stderr, "zorv-testserver: bad port '%s'\n", argv[i]);
                return 2;
            }
            options.port = static_cast<uint16_t>(port);
        } else if (arg == "--user" && hasValue) {
            options.user = argv[++i];
        } else if (arg == "--password-file" && hasValue) {
            // Password options may repeat; the last --password or --password-file on the command
            // line wins.
            if (!readPasswordFile(argv[++i], options.password)) {
                std::fprintf(stderr, "zorv-testserver: cannot read the password file '%s'\n", argv[i]);
                return 2;
            }
            havePassword = true;
        } else if (arg == "--password" && hasValue) {
            std::fprintf(stderr,
                         "zorv-testserver: warning: a password on the command line is visible to "
                         "other local users; prefer --password-file or ZORV_TESTSERVER_PASSWORD\n");
            options.password = argv[++i];
            havePassword = true;
        } else if (arg == "--relay") {
            options.relay = true;
        } else if (arg == "--no-relay") {
            options.relay = false;
        } else if (arg == "--join-burst") {
            options.joinBurst = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if ((arg == "--summary" || arg == "--record" || arg == "--send-rate") && hasValue) {
            uint64_t value = 0;
            if (!readCount(argv[++i], value)) {
                std::fprintf(stderr, "zorv-testserver: bad %s '%s'\n", arg.c_str(), argv[i]);
                return 2;
            }
            if (arg == "--summary") {
                // The count is whole seconds, widened to the milliseconds of
                // Options::summaryInterval; 0 turns the summary lines off.
                options.summaryInterval = std::chrono::seconds(value);
            } else if (arg == "--record") {
                options.recordLimit = static_cast<size_t>(value);
            } else {
                options.sendBytesPerSecond = value;
            }
        } else if (arg == "--help" || arg == "-h") {
            usage(argv[0]);
            return 0;
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    // The environment variable is read only when no password option was given, so a command-line
    // password overrides it.
    if (!havePassword) {
        if (const char* env = std::getenv("ZORV_TESTSERVER_PASSWORD")) {
            options.password = env;
            havePassword = true;
        }
    }
    // A user without a password is refused; a password without a user is accepted and has no
    // effect, since the login depends only on the user name.
    if (!options.user.empty() && !havePassword) {
        std::fprintf(stderr,
                     "zorv-testserver: --user needs a password (--password-file or "
                     "ZORV_TESTSERVER_PASSWORD)\n");
        return 2;
    }

    // Block the stop signals before the server's thread starts, so that only
    // sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads created later inherit this mask, which is why it must be set before TestServer
    // starts its thread.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    zorva::testserver::TestServer server(options);
    // start() has already written the reason to stderr, so main only returns a distinct exit
    // status.
    if (!server.start()) {
        return 1;
    }
    // The port printed is the bound one, which differs from the option when --port 0 was given;
    // the flush makes the line visible at once to a script reading a pipe.
    std::printf("zorv-testserver listening on %s port %u%s\n", server.host().c_str(), server.port(),
                options.user.empty() ? "" : " (login required)");
    std::fflush(stdout);

    int received = 0;
    // Blocks until SIGINT or SIGTERM arrives; which of the two arrived is not used, and either one
    // leads to stop(), which closes every connection and joins the server's thread.
    sigwait(&stopSignals, &received);
    server.stop();
    return 0;
}
