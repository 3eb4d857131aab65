// palvora-emulator: a local stand-in for the service.
//
//   palvora-emulator [flags]                 serve until SIGINT or SIGTERM
//   palvora-emulator exec [flags] -- CMD...  serve while CMD runs, exit with its status
//   palvora-emulator export --data DIR FILE  write DIR's data to one file
//   palvora-emulator --version               the version it was built as
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/Emulator.h"
#include "inspector/Inspector.h"

// The package's version (the CMake project version), set by emulator/CMakeLists.txt.
#ifndef PALVORA_EMULATOR_VERSION
#error "PALVORA_EMULATOR_VERSION must be defined (emulator/CMakeLists.txt does)"
#endif

// Turns the command line into one Command and then acts on it: print a text, export a data
// directory, serve until a signal, or serve while a child command runs. parse() fills the Command
// and checks how flags combine, so later code can rely on its optional fields. For serving, main()
// blocks the signals, raises the descriptor limit and settles the API key before it builds the
// emulator, because the emulator's threads and settings depend on all three. A signal thread then
// stops the emulator or forwards the signal to the child, sharing only atomics with the main
// thread. An export on exit comes last, after the server has stopped.
extern char** environ;

namespace emu = palvora::emulator;

namespace {

// Printed verbatim by --help. The ranges and defaults quoted here are plain text: the limits
// themselves are enforced in parse(), so a change to one needs the same change in the other. The
// raw string ends at the first closing parenthesis directly followed by a double quote, so that
// pair must not occur inside the text.
const char* const kUsage = R"(usage: palvora-emulator [flags]
       palvora-emulator exec [flags] -- COMMAND [ARGS...]
       palvora-emulator export --data DIR FILE
       palvora-emulator --version

A local stand-in for the Palvora service: the same HTTP protocol, data in SQLite.
Prints "listening on http://HOST:PORT" when ready; stops cleanly on SIGINT or SIGTERM.

flags:
  --host HOST          address to listen on (default 127.0.0.1; admin endpoints always
                       answer loopback callers only)
  --port N             port (default 8765, with exec a free one; 0 picks a free port)
  --data DIR           keep data in DIR/palvora-emulator.sqlite3 (write-ahead log)
  --memory             keep data in memory only (the default)
  --api-key KEY        an application's API key; repeat for several applications.
                       Without one, a random demo key is made (kept in DIR/demo-api-key
                       with --data) and printed at start.
  --latency MS         wait MS milliseconds before answering each API request
  --max-url-bytes N    the longest request target accepted, query included (default
                       1048576, at least 1024; longer ones get 414). The library sends an
                       object's JSON in the query string, so this bounds the objects an
                       application can store. A connection's buffer grows only as far as
                       the request it holds needs: the limit costs short requests nothing.
  --max-scan-bytes N   the most stored text one request may search, in bytes (default
                       268435456, 256 MiB; 1 to 536870912): searchText and $regex count
                       the length of every text value they look at (a $regex's count is
                       weighted by the pattern's size), a condition 64 bytes for every
                       object it is tested on, a read statement in SQL 4 bytes per step
                       of SQLite's virtual machine. A request that would pass it is
                       answered 503 with a message naming this flag and changes nothing;
                       a statement whose client has gone, or running at SIGTERM, stops.
  --max-connections-per-address N
                       connections one peer address may hold open (default: half of the
                       connection limit of 8192, or of what the process may open), so one
                       client cannot take them all; a connection past it, or past the
                       limit, is answered 503 and closed
  --placeholder-email ADDR
                       the address shown for accounts created without one (default
                       noreply@palvora.local; match the library's PALVORA_PLACEHOLDER_EMAIL)
  --request-log FILE   append one JSON line per request (see "request log" below); the file
                       is created, or reset, to mode 0600
  --request-log-secrets
                       show the values of st, apiKey, password and adminToken in the
                       request log as sent (default: "***"). The lines then hold security
                       tokens, API keys and passwords: use it only on data you can afford
                       to show.
  --admin-token TOKEN  the token admin endpoints need. Without it a random one is made
                       (kept in DIR/admin-token with --data) and printed at start as
                       "admin token: TOKEN".
  --session-ttl SECONDS
                       user security tokens end this long after sign-in (default 2592000,
                       30 days; 0 keeps them until sign-out or deactivation)
  --strict             the rules for a shared staging host (see "modes" below)
  --import FILE        start from an export (see "export and import" below); refused when
                       --data DIR already holds data, unless --replace is given
  --replace            with --import: replace what --data DIR holds
  --export-on-exit FILE
                       when the emulator stops (with exec: when COMMAND ends), write its
                       data to FILE as an export
  --help               this text
  --version            print "palvora-emulator VERSION" and exit

modes:
  default   mirrors the hosted service, so that applications are tested against the
            rules they will meet: the API key may change any account named by its
            e-mail address, registration may carry a Facebook id, a social sign-in is
            accepted on the bare id the application sends, and e-mail addresses are
            compared as the service does (ASCII letter case ignored).
  --strict  for an emulator several people share: account and profile changes need a
            security token of that very account (the API key alone may not change
            accounts); registration refuses Facebook and Twitter ids (those come only
            from a social sign-in); e-mail addresses must have one @, no spaces or
            control characters and at most 254 bytes, and are compared after Unicode
            normalisation (NFC) and case folding; passwords are normalised (NFC) before
            hashing. Accounts made before whose addresses collide after folding keep
            signing in with their exact address.
  both      sign-in is throttled per account (5 attempts without a success, each counted
            before its password is checked so that guesses sent at once count alike, then
            429 with Retry-After: 5 s, doubling up to 15 minutes, cleared by a success), an
            unknown address costs as much as a known one, and empty passwords are refused.

exec: starts the emulator (on a free port unless --port says which), runs COMMAND once it
is ready with PALVORA_EMULATOR_URL (the address it listens on), PALVORA_API_KEY (the first
key) and PALVORA_ADMIN_TOKEN in its environment, stops the
emulator when COMMAND ends and exits with COMMAND's status (128+N when a signal N ended
it). The emulator's own lines go to stderr; SIGINT and SIGTERM are passed on to COMMAND.

inspector: open http://HOST:PORT/_/?adminToken=TOKEN in a browser on this machine (or /_/
and type the token) to see, updated every second and a tab each, an application's content
objects by name (their first fields as columns, a search box, the chosen one's JSON),
accounts (never password hashes or tokens), devices and their groups, recorded pushes,
photos as thumbnails and the last requests as a log (method, status, milliseconds, the
target decoded with secret values "***"; filters for errors and a path). Its actions reset
an application, delete an object, make a test user's token and arm or clear faults. The
page keeps the token in the tab's session storage. It reads the JSON endpoints below under
/_/api/ (GET, loopback, the admin token; no apiKey: they see every application). Lists take
offset (0..1000000, default 0) and limit (1..200, default 50) and answer {"total", "items"}:
  /_/api/apps                          each application: site, a hint of its key, counts
  /_/api/objects?app=SITE              the object names with their counts
  /_/api/objects?app=SITE&name=NAME[&q=TEXT]
                                       that name's objects, newest first, with their
                                       first fields; q: only those whose path or JSON
                                       holds TEXT
  /_/api/object?app=SITE&path=PATH     one object with its data
  /_/api/accounts?app=SITE             accounts, newest first
  /_/api/devices?app=SITE              devices with their groups, and the groups
  /_/api/pushes?app=SITE               recorded sends, newest first
  /_/api/photos?app=SITE               photos with their /cdn/photos addresses
  /_/api/requests[?after=SEQ][&limit=N]
                                       the last requests (at most 500 kept) after SEQ
  /_/api/faults                        the armed faults
The actions are POST (loopback, the admin token) for the application app=SITE and do what
the admin endpoints of the same names do: /_/api/reset, /_/api/users[?userId=ID],
/_/api/faults?path=P&mode=M[&count=N][&ms=MS][&retryAfter=S], /_/api/faults/clear; and
/_/api/delete?path=PATH deletes one object whoever owns it.

export and import: one SQLite file with every application's content, accounts, sessions,
devices, device groups, recorded pushes and photos, written through VACUUM INTO and created
mode 0600 (it holds password hashes and tokens). "export --data DIR FILE" writes it from a
data directory (also while an emulator serves it); --import FILE loads it at start into
--data DIR or --memory (SQLite's online backup, after checking the file); "exec --import
FIXTURE --export-on-exit OUT -- COMMAND" runs a test from a fixture and keeps what it left.
Applications are found by their API keys: start the importing emulator with the same
--api-key values.

request log: one JSON object per line, written when the reply is queued:
  time         when it was answered, UTC: "2026-12-21T03:21:09.123Z"
  method       "GET", "POST", ...
  target       the request target as received (undecoded), secret values "***"
  targetTruncated
               true when the target was over the limit (only its first 4 KiB are kept)
  status       the HTTP status; 0 when a fault dropped the connection without a reply
  ms           milliseconds from the request line's arrival to the reply (microsecond
               precision; includes --latency and faults)
  fault        "drop" or "truncate" when a fault switch took the request
  contentType  the Content-Type header, or null
  body         the body as received, secret values "***" (JSON members and form fields
               named st, apiKey, password, adminToken); for multipart bodies instead:
  parts        [{"name", "fileName", "contentType", "size"}] per part
  error        for a request the server refused itself (a limit, the work budget) or
               abandoned (its client gone, the emulator stopping), the reason
Example:
  {"body":"","contentType":null,"method":"GET","ms":0.412,"status":200,
   "target":"/social/rest/content/get?st=***&path=/lumivoldcontents/1","time":"..."}

admin endpoints: POST, answered to loopback callers only. Every one needs the admin token
(adminToken=TOKEN in the query or "Authorization: Bearer TOKEN") and apiKey=KEY naming the
application it acts on. Parameters go in the query; the body is ignored and may be absent.
Replies are JSON: a refusal of the guard is {"error":{"message":...}} with 401 or 403,
bad parameters get 400 with the same form ({"code": 1001, "message": ...} for /admin/push/).
  /admin/reset
        delete every object, account, session, device, push record and photo of the
        application. Reply: {"reset": SITE}
  /admin/users[?userId=ID]
        a security token for a test user (ID: 1 to 128 of A-Z a-z 0-9 . _ ~ -; made up
        when absent). Reply: {"userId": ID, "securityToken": TOKEN}
  /admin/faults?path=P&mode=drop|stall|truncate|unavailable|busy[&count=N][&ms=MS]
               [&retryAfter=S]
        the next N (1..1000, default 1) requests to path P fail: drop closes without a
        reply, stall waits MS (0..600000, default 30000) then closes, truncate sends the
        headers and half the body, unavailable answers 503 and busy 429 without handling
        the request, with "Retry-After: S" (0..86400) when given. Reply: the fault as armed
  /admin/faults/clear
        remove every armed fault. Reply: {"cleared": true}
  /admin/clock?advanceMs=MS
        move the emulator's clock forward by MS (1..31622400000, a year at most) for
        every application: user tokens, action tokens, uploads and sign-in waits expire as
        if that time had passed. Reply: {"advancedMs": MS, "now": DATE}
  /admin/push/registerDevice?regId=ID[&channel=ios|android][&deviceGroups=["G",...]]
        register a device of either channel (default android) in the groups named (a JSON
        array). Reply: {"code": 1000, ...}
  /admin/push/sends[?limit=N]
        the last N (1..1000, default 100) recorded sends, oldest first: id, message,
        channels, deviceGroups, sendDate and the per-channel results. Reply:
        {"code": 1000, "result": [...]}
)";

// Everything parse() learned from the arguments. The fields in options go to the emulator as they
// are; the rest steer main() only.
struct Command {
  bool exec = false;
  bool portGiven = false;   // --port: exec otherwise picks a free port
  bool version = false;     // --version
  bool exportOnly = false;  // the export subcommand
  emu::Options options;
  // Serves only to detect a clash with --data. What demoKey() and the export look at is whether
  // options.dataDir is set.
  bool memory = false;
  // COMMAND and its arguments, taken unparsed from behind "--". After a successful parse() it is
  // non-empty for exec and empty for plain serving.
  std::vector<std::string> program;
  std::optional<std::filesystem::path> exportFile;  // export's FILE, or --export-on-exit
};

// Accepts plain decimal digits only, so a sign, a space or a suffix such as "10k" is refused. On
// failure out keeps its former value, which leaves an option's default in place.
bool parseNumber(const std::string& text, int low, int high, int& out) {
  // Nine digits is the length limit because the largest such number, 999999999, still fits a
  // 32-bit int, so std::stoi below cannot throw for overflow. The limit counts leading zeros too:
  // "0080" gives 80, while "0000000080" with its ten characters is refused.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int value = std::stoi(text);
  if (value < low || value > high) return false;
  out = value;
  return true;
}

// Parses the flags; prints the problem and returns false when they are wrong.
bool parse(int argc, char** argv, Command& command, bool& help) {
  int i = 1;
  // A subcommand is recognised only as the very first argument. In "--port 80 exec" the word exec
  // reaches the flag loop and is reported as unknown.
  if (i < argc && std::string(argv[i]) == "exec") {
    command.exec = true;
    ++i;
  } else if (i < argc && std::string(argv[i]) == "export") {
    command.exportOnly = true;
    ++i;
  }
  // Fetches the argument after the flag at index i and moves i onto it, so the loop's own ++i then
  // continues behind the value. The next argument is taken as it stands, even if it starts with a
  // dash: "--host --strict" sets the host to "--strict".
  auto value = [&](const std::string& flag, std::string& out) {
    if (i + 1 >= argc) {
      std::cerr << "palvora-emulator: " << flag << " needs a value\n";
      return false;
    }
    out = argv[++i];
    return true;
  };
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    std::string text;
    // Help and version return at once: arguments after them are not looked at and the combination
    // checks below the loop are skipped, so "exec --help" works without a COMMAND. A bad flag
    // standing before them still fails first.
    if (arg == "--help" || arg == "-h") {
      help = true;
      return true;
    } else if (arg == "--version") {
      command.version = true;
      return true;
    } else if (arg == "--") {
      // The inner loop uses up all remaining arguments, so COMMAND's own flags, for example its
      // own --port, are not mistaken for the emulator's.
      for (++i; i < argc; ++i) command.program.emplace_back(argv[i]);
      break;
    } else if (arg == "--host") {
      if (!value(arg, command.options.host)) return false;
    } else if (arg == "--port") {
      if (!value(arg, text) || !parseNumber(text, 0, 65535, command.options.port)) {
        std::cerr << "palvora-emulator: --port needs a number from 0 to 65535\n";
        return false;
      }
      command.portGiven = true;
    } else if (arg == "--data") {
      // An empty value is refused here because dataDir counts as given as soon as it is set, and
      // an empty path would then pass the later checks that only ask whether it is there.
      if (!value(arg, text) || text.empty()) return false;
      command.options.dataDir = text;
    } else if (arg == "--memory") {
      command.memory = true;
    } else if (arg == "--api-key") {
      if (!value(arg, text)) return false;
      // This flag adds up where other repeated flags overwrite the earlier value. Order matters:
      // the first application is the one whose key runCommand() hands to the child.
      command.options.apiKeys.push_back(text);
    } else if (arg == "--latency") {
      if (!value(arg, text) || !parseNumber(text, 0, 600000, command.options.latencyMs)) {
        std::cerr << "palvora-emulator: --latency needs milliseconds from 0 to 600000\n";
        return false;
      }
    } else if (arg == "--max-url-bytes") {
      // Parsed into a local int because parseNumber() writes through an int reference, while the
      // option has a wider unsigned type. The upper bound 64 << 20 is 67108864, eight digits, so
      // it stays within what parseNumber() can read.
      int bytes = 0;
      if (!value(arg, text) || !parseNumber(text, 1024, 64 << 20, bytes)) {
        std::cerr << "palvora-emulator: --max-url-bytes needs bytes from 1024 to 67108864\n";
        return false;
      }
      command.options.maxUrlBytes = static_cast<std::size_t>(bytes);
    } else if (arg == "--max-scan-bytes") {
      int bytes = 0;
      // The bound 1 << 29 is 536870912, which has nine digits, the most parseNumber() takes. A
      // limit of ten digits would need parseNumber() widened as well, or values near it would be
      // refused.
      if (!value(arg, text) || !parseNumber(text, 1, 1 << 29, bytes)) {
        std::cerr << "palvora-emulator: --max-scan-bytes needs bytes from 1 to 536870912\n";
        return false;
      }
      command.options.maxScanBytes = static_cast<std::uint64_t>(bytes);
    } else if (arg == "--max-connections-per-address") {
      if (!value(arg, text) ||
          !parseNumber(text, 1, 1 << 20, command.options.maxConnectionsPerAddress)) {
        std::cerr << "palvora-emulator: --max-connections-per-address needs a number from 1 to "
                     "1048576\n";
        return false;
      }
    } else if (arg == "--placeholder-email") {
      if (!value(arg, text) || text.empty()) return false;
      command.options.placeholderEmail = text;
    } else if (arg == "--admin-token") {
      if (!value(arg, text) || text.empty()) return false;
      command.options.adminToken = text;
    } else if (arg == "--session-ttl") {
      int seconds = 0;
      if (!value(arg, text) || !parseNumber(text, 0, 999999999, seconds)) {
        std::cerr << "palvora-emulator: --session-ttl needs seconds from 0 to 999999999\n";
        return false;
      }
      command.options.sessionTtlSeconds = seconds;
    } else if (arg == "--strict") {
      command.options.strict = true;
    } else if (arg == "--request-log") {
      if (!value(arg, text) || text.empty()) return false;
      command.options.requestLog = text;
    } else if (arg == "--request-log-secrets") {
      command.options.requestLogSecrets = true;
    } else if (arg == "--import") {
      if (!value(arg, text) || text.empty()) return false;
      command.options.importFile = text;
    } else if (arg == "--replace") {
      command.options.replaceData = true;
    } else if (arg == "--export-on-exit") {
      if (!value(arg, text) || text.empty()) return false;
      command.exportFile = text;
    } else if (command.exportOnly && !arg.empty() && arg[0] != '-' && !command.exportFile) {
      command.exportFile = arg;
    } else {
      std::cerr << "palvora-emulator: unknown argument " << arg << " (see --help)\n";
      return false;
    }
  }
  if (command.memory && command.options.dataDir) {
    std::cerr << "palvora-emulator: --data and --memory exclude each other\n";
    return false;
  }
  // Guarantees both values that exportDataDirectory() dereferences without asking. It returns
  // before the serving checks, so the rules for --replace and COMMAND do not apply to an export.
  if (command.exportOnly) {
    if (!command.options.dataDir || !command.exportFile) {
      std::cerr << "palvora-emulator: export needs --data DIR and the FILE to write\n";
      return false;
    }
    return true;
  }
  if (command.options.replaceData && !command.options.importFile) {
    std::cerr << "palvora-emulator: --replace goes with --import FILE\n";
    return false;
  }
  // exec runs beside whatever else listens on this machine (another exec, a running
  // emulator): it takes a free port unless told which; the URL it passes on says which.
  if (command.exec && !command.portGiven) command.options.port = 0;
  if (command.exec && command.program.empty()) {
    std::cerr << "palvora-emulator: exec needs -- COMMAND\n";
    return false;
  }
  if (!command.exec && !command.program.empty()) {
    std::cerr << "palvora-emulator: a command after -- needs the exec subcommand\n";
    return false;
  }
  return true;
}

// Without --api-key: a random key, kept in the data directory so that the data stays
// reachable across restarts.
bool demoKey(const Command& command, std::string& key) {
  // With no data directory nothing outlives the process, so a fresh key on each start loses
  // nothing.
  if (!command.options.dataDir) {
    key = "demo-" + emu::randomHex(16);
    return true;
  }
  std::filesystem::path file = *command.options.dataDir / "demo-api-key";
  std::ifstream in(file);
  // Reuses the first line of the file; getline drops the newline that the write below adds. A
  // missing file or an empty first line leads to a new key being made and the file being
  // rewritten.
  if (in && std::getline(in, key) && !key.empty()) return true;
  std::error_code ec;
  // Runs before the emulator is built, so on a first start the directory may not exist yet. The
  // error code is not examined because a directory that could not be made shows up as a failing
  // open just below.
  std::filesystem::create_directories(*command.options.dataDir, ec);
  key = "demo-" + emu::randomHex(16);
  // Plain open is used in place of a stream so that the file is created readable and writable by
  // its owner alone, with no moment at which others could read the key. O_CLOEXEC keeps the
  // descriptor from leaking into a spawned program.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cerr << "palvora-emulator: cannot write " << file << "\n";
    return false;
  }
  std::string line = key + "\n";
  // A short write counts as failure, since a cut-off key would be read back on the next start as a
  // different key and the stored data would not be found under it.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

// Waits for SIGINT/SIGTERM (blocked in every thread) until `done`; calls `onSignal`.
template <typename F>
std::thread signalThread(std::atomic<bool>& done, F onSignal) {
  // The thread keeps a reference to done and a copy of onSignal. The caller must therefore set
  // done and join before done, or anything onSignal refers to, goes out of scope. onSignal runs on
  // this ordinary thread, not in a signal handler, so it may lock and allocate.
  return std::thread([&done, onSignal] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // One tenth of a second, in nanoseconds. It bounds how long a join waits after done was set:
    // the thread notices at the latest when the current wait runs out.
    timespec step{0, 100 * 1000 * 1000};
    while (!done.load()) {
      int sig = sigtimedwait(&set, nullptr, &step);
      // sigtimedwait returns -1 when the time is up or the wait was interrupted; both just lead to
      // another look at done. The loop goes on after a signal, so a second SIGINT is handled as
      // well.
      if (sig > 0) onSignal(sig);
    }
  });
}

// Runs the command and waits for it; `child` holds its pid while it runs, and a signal that
// arrived before it started (`pending`) is passed on at once.
int runCommand(const std::vector<std::string>& program, const emu::Emulator& emulator,
               std::atomic<pid_t>& child, std::atomic<int>& pending) {
  // The child's environment is built as a separate list, leaving this process's own untouched
  // while the server's threads are running.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Inherited entries of these three names are dropped first, because with duplicates a lookup
    // would usually find the older one. The "=" is part of the prefix, so a longer name such as
    // PALVORA_API_KEY_OLD is passed on unchanged.
    if (entry.rfind("PALVORA_EMULATOR_URL=", 0) == 0 || entry.rfind("PALVORA_API_KEY=", 0) == 0 ||
        entry.rfind("PALVORA_ADMIN_TOKEN=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  env.push_back("PALVORA_EMULATOR_URL=" + emulator.url());
  // front() needs at least one application; main() ensures a key by adding the demo key when none
  // was given.
  env.push_back("PALVORA_API_KEY=" + emulator.apps().front().apiKey);
  env.push_back("PALVORA_ADMIN_TOKEN=" + emulator.adminToken());
  std::vector<char*> envp;
  // envp points into the strings held by env, so env must not grow or change from here on: a
  // reallocation moves the strings and leaves the pointers dangling. The same goes for args and
  // argv below.
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Copied because the spawn call wants pointers to non-const char, which the const program cannot
  // supply.
  std::vector<std::string> args = program;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  // A spawned program inherits the caller's signal mask, and main() has blocked SIGINT and
  // SIGTERM. Without an empty mask a forwarded signal would stay pending in the child and never
  // end it.
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across exec, so without this the child would inherit main()'s
  // ignored SIGPIPE, and a tool writing into a closed pipe would get errors where it normally just
  // ends.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set count only when their flags are set here; leaving one out makes
  // the matching call above have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // The "p" variant searches PATH, so COMMAND may be a bare name. The failure comes back as the
  // return value and not in errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "palvora-emulator: cannot run " << program[0] << ": " << std::strerror(rc) << "\n";
    // The status shells use for a command that was not found.
    return 127;
  }
  // The order matters: child is published first and pending is looked at second, the mirror image
  // of the signal callback in main(). Whichever way the two interleave, at least one side sees the
  // other's store, and exchange(0) lets only one of them send the signal.
  child.store(pid);
  if (int sig = pending.exchange(0)) ::kill(pid, sig);
  int status = 0;
  // An interrupted wait is repeated; any other error means that the child's status cannot be
  // obtained.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  // An exit code is passed through as it is, so 3 gives 3. A child ended by SIGTERM, signal 15,
  // gives 128 + 15 = 143, as a shell would report it.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

// What an import brought, per application its --api-key values reach:
//   imported FILE: 1 application
//     application 1 (key demo..., site 5d41...): 4 objects, 1 account, 1 device, 0 pushes, 1 photo
void printImported(std::ostream& out, emu::Emulator& emulator, const std::filesystem::path& file) {
  // Chooses the singular for exactly 1: counted(1, "push", "pushes") gives "1 push", and 0 gives
  // "0 pushes".
  auto counted = [](std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::set<std::string> withData = emulator.store().appsWithData();
  std::size_t reached = 0;
  // count() on a set is 0 or 1, so the sum is the number of configured applications that have
  // data. Sites with data but no configured key are left out here; main() warns about them
  // separately.
  for (const emu::App& app : emulator.apps()) reached += withData.count(app.site);
  out << "imported " << file.string() << ": "
      << counted(static_cast<std::int64_t>(reached), "application", "applications")
      << " with data\n";
  for (const emu::App& app : emulator.apps()) {
    if (withData.count(app.site) == 0) continue;
    emu::AppCounts n = emu::countAppData(emulator, app.site);
    out << "  " << emu::appName(emulator, app) << " (key " << emu::apiKeyHint(app) << ", site "
        << app.site << "): " << counted(n.objects, "object", "objects") << ", "
        << counted(n.accounts, "account", "accounts") << ", "
        << counted(n.devices, "device", "devices") << ", " << counted(n.pushes, "push", "pushes")
        << ", " << counted(n.photos, "photo", "photos") << "\n";
  }
}

// Writes the store's data to `file`; false (with the reason printed) when it cannot.
bool exportStore(emu::Store& store, const std::filesystem::path& file) {
  // Turns exceptions into a result, so that at shutdown main() can still choose an exit status
  // after a failed export.
  try {
    store.exportTo(file);
    return true;
  } catch (const std::exception& e) {
    std::cerr << "palvora-emulator: the export to " << file.string() << " failed: " << e.what()
              << "\n";
    return false;
  }
}

// The export subcommand: reads the data directory (also while an emulator serves it: the
// export is one read transaction) and writes the file.
int exportDataDirectory(const Command& command) {
  const std::filesystem::path database = *command.options.dataDir / emu::Store::kFileName;
  std::error_code ec;
  // Tested before the store is opened, so a mistyped DIR ends in a clear message. The overload
  // with an error code does not throw: a path that cannot be examined is treated like a missing
  // file.
  if (!std::filesystem::is_regular_file(database, ec)) {
    std::cerr << "palvora-emulator: " << command.options.dataDir->string()
              << " holds no emulator data (no " << emu::Store::kFileName << ")\n";
    return 1;
  }
  try {
    emu::Store store(command.options.dataDir);
    // exportStore() has printed its reason already, so nothing is added here. The catch below is
    // for the store failing to open.
    if (!exportStore(store, *command.exportFile)) return 1;
  } catch (const std::exception& e) {
    std::cerr << "palvora-emulator: " << e.what() << "\n";
    return 1;
  }
  std::cout << "exported " << command.options.dataDir->string() << " to "
            << command.exportFile->string() << "\n";
  return 0;
}

int main(int argc, char** argv) {
  Command command;
  bool help = false;
  // Status 2 marks a wrong command line, while failures to start or to export end with 1. With
  // exec, the command's own status may take either value too.
  if (!parse(argc, argv, command, help)) return 2;
  if (help) {
    std::cout << kUsage;
    return 0;
  }
  if (command.version) {
    std::cout << "palvora-emulator " << PALVORA_EMULATOR_VERSION << "\n";
    return 0;
  }
  if (command.exportOnly) return exportDataDirectory(command);

  // Signals are taken by one thread with sigtimedwait; every other thread blocks them.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  // Must come before the emulator is built and started, since new threads inherit this mask. A
  // thread with either signal unblocked could be picked by the kernel to receive it, and the
  // default action would end the process without a clean stop. A signal that arrives during
  // startup stays pending until the signal thread collects it.
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // Writing to a connection whose client has gone then fails with EPIPE and does not kill the
  // whole process.
  signal(SIGPIPE, SIG_IGN);
  // Every connection is a file descriptor: allow as many as the system lets this process.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    // Raises the soft limit to the hard one, which needs no privilege: with 1024 and 4096 it
    // becomes 4096. A failure is tolerated and leaves the old limit. It is done before the
    // emulator is built because the default connection limits depend on what the process may open.
    // A command started by exec inherits the raised limit.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  if (command.options.apiKeys.empty()) {
    std::string key;
    if (!demoKey(command, key)) return 1;
    command.options.apiKeys.push_back(key);
  }

  std::unique_ptr<emu::Emulator> emulator;
  try {
    emulator = std::make_unique<emu::Emulator>(command.options);
  } catch (const std::exception& e) {
    std::cerr << "palvora-emulator: " << e.what() << "\n";
    return 1;
  }
  std::string error;
  // Problems are reported in two ways: the constructor throws, while start() returns false and
  // fills error.
  if (!emulator->start(&error)) {
    std::cerr << "palvora-emulator: " << error << "\n";
    return 1;
  }

  // With exec, standard output belongs to COMMAND, so its output can be piped or captured without
  // the emulator's lines mixed in.
  std::ostream& out = command.exec ? std::cerr : std::cout;
  if (command.options.importFile) {
    printImported(out, *emulator, *command.options.importFile);
    // Data is found by the API key's site id: an import made under other keys is unreachable.
    std::set<std::string> orphans = emulator->store().appsWithData();
    // Starts from all sites with data and removes those a configured key reaches. With data for A
    // and B and a key for A only, B remains and is named in the warning. It is only a warning: the
    // emulator goes on to serve.
    for (const emu::App& app : emulator->apps()) orphans.erase(app.site);
    if (!orphans.empty()) {
      std::cerr << "palvora-emulator: warning: the import holds data of " << orphans.size()
                << " application(s) that no --api-key names (sites";
      for (const std::string& site : orphans) std::cerr << " " << site;
      std::cerr << "); start with the API keys it was exported under to reach it\n";
    }
  }
  if (!emu::isLoopbackAddress(command.options.host)) {
    std::cerr << "palvora-emulator: warning: listening beyond loopback; anyone who can reach "
              << command.options.host << " and knows a key can use this emulator (no TLS)\n";
  }
  for (const emu::App& app : emulator->apps()) {
    out << "api key: " << app.apiKey << " (site " << app.site << ")\n";
  }
  out << "admin token: " << emulator->adminToken() << "\n";
  if (command.options.strict) out << "mode: strict (see --help)\n";
  if (command.options.requestLog) {
    out << "request log: " << command.options.requestLog->string()
        << (command.options.requestLogSecrets ? " (holds security tokens and passwords)"
                                              : " (secret values shown as ***)")
        << "\n";
  }
  // std::endl flushes on purpose: into a pipe, standard output is buffered, and a script waiting
  // for this line would otherwise hang. It comes after start(), when the port is settled, so the
  // address is right for --port 0 too.
  out << "listening on " << emulator->url() << std::endl;

  std::atomic<bool> done{false};
  int status = 0;
  if (command.exec) {
    // -1 stands for "not started yet"; the callback below sends only to a pid above 0, because
    // kill() with -1 would signal every process it may reach.
    std::atomic<pid_t> child{-1};
    std::atomic<int> pending{0};
    std::thread signals = signalThread(done, [&child, &pending](int sig) {
      pid_t pid = child.load();
      if (pid > 0) {
        ::kill(pid, sig);
      } else {
        // The command may have started meanwhile: whoever takes `pending` first sends it.
        pending.store(sig);
        pid = child.load();
        if (pid > 0 && pending.exchange(0)) ::kill(pid, sig);
      }
    });
    // In this mode a signal does not stop the emulator: it goes to the command, and the server
    // keeps answering until the command has ended, so the command can still use it while cleaning
    // up.
    status = runCommand(command.program, *emulator, child, pending);
    done.store(true);
    // The join must happen inside this block, because the thread's callback refers to child and
    // pending, which end with it.
    signals.join();
  } else {
    emu::Emulator* target = emulator.get();
    // stop() is called from the signal thread while the main thread sits in waitUntilStopped(). A
    // second signal calls it again, and so does the line after this block, so stop() has to accept
    // repeated calls.
    std::thread signals = signalThread(done, [target](int) { target->stop(); });
    emulator->waitUntilStopped();
    done.store(true);
    signals.join();
  }
  emulator->stop();
  // After the server stopped, so the file holds every answered request's changes.
  if (command.exportFile) {
    // A failed export turns a success into 1 but does not hide the command's own failure: if
    // COMMAND ended with 3, the result stays 3.
    if (!exportStore(emulator->store(), *command.exportFile)) return status != 0 ? status : 1;
    std::cerr << "palvora-emulator: exported the data to " << command.exportFile->string() << "\n";
  }
  return status;
}
