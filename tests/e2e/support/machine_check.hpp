// Reading the machine-readable reports back the way their consumers do: JSON
// lines through Python's json module, JUnit documents through xmllint and the
// JUnit schema; and masks for the values that vary between runs.
//
// Header only, so unit tests can use it without the end-to-end support
// library. Needs RYN_TEST_DATA_DIR, the directory holding junit-10.xsd (tests/data).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef RYN_TEST_DATA_DIR
#error "RYN_TEST_DATA_DIR must name the directory that holds junit-10.xsd"
#endif

namespace ryn::e2e::machine {

// One member of a parsed JSON object. `type` is "str", "int", "float",
// "bool", "null" or "other"; `value` is the decoded text of a string (UTF-8),
// "true"/"false", or the number as Python prints it.
struct JsonMember {
    std::string key;
    std::string type;
    std::string value;
    friend bool operator==(const JsonMember&, const JsonMember&) = default;
    friend std::ostream& operator<<(std::ostream& out, const JsonMember& m) {
        return out << '{' << m.key << ": " << m.type << ' ' << '"' << m.value << "\"}";
    }
};
using JsonObject = std::vector<JsonMember>;

inline JsonMember str(std::string key, std::string value) { return {std::move(key), "str", std::move(value)}; }
inline JsonMember integer(std::string key, std::string value) { return {std::move(key), "int", std::move(value)}; }
inline JsonMember boolean(std::string key, bool value) { return {std::move(key), "bool", value ? "true" : "false"}; }

namespace detail {

// A file in the temporary directory holding `contents`, removed with the object.
class TempFile {
public:
    explicit TempFile(std::string_view contents) {
        std::string pattern = (std::filesystem::temp_directory_path() / "ryn-machine-XXXXXX").string();
        int fd = mkstemp(pattern.data());
        if (fd < 0) return;
        path_ = pattern;
        std::string_view rest = contents;
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!path_.empty()) std::filesystem::remove(path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct CommandResult {
    int status = -1;
    std::string output;
};

// `text` as one shell word.
inline std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs `command` through the shell; its standard output and error together.
inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Strict reading: the bytes must be UTF-8 and end with a line feed; every
// line must be one JSON object without duplicate keys or NaN-like constants.
// Members are printed in their order, keys and string values in hex so no
// byte is lost on the way back.
inline constexpr std::string_view json_reader = R"PY(
import json, sys

class Obj(list):
    pass

def pairs(items):
    keys = [k for k, _ in items]
    if len(set(keys)) != len(keys):
        raise ValueError('duplicate key')
    return Obj(items)

def constant(name):
    raise ValueError('non-standard constant ' + name)

def hexed(text):
    return text.encode('utf-8', 'surrogatepass').hex()

def kind(value):
    if isinstance(value, bool): return 'bool', 'true' if value else 'false'
    if isinstance(value, int): return 'int', str(value)
    if isinstance(value, float): return 'float', repr(value)
    if isinstance(value, str): return 'str', hexed(value)
    if value is None: return 'null', 'null'
    return 'other', hexed(repr(value))

text = open(sys.argv[1], 'rb').read().decode('utf-8')
if text and not text.endswith('\n'):
    sys.exit('output does not end with a line feed')
for number, line in enumerate(text.split('\n')[:-1], 1):
    try:
        value = json.loads(line, object_pairs_hook=pairs, parse_constant=constant)
    except ValueError as error:
        sys.exit('line %d: %s: %r' % (number, error, line))
    if not isinstance(value, Obj):
        sys.exit('line %d is not an object' % number)
    print('object')
    for key, member in value:
        t, v = kind(member)
        print('member', hexed(key), t, v)
    print('end')
)PY";

inline std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

}  // namespace detail

// Parses `bytes` as JSON lines with Python's json module. Returns the objects
// in order, or the reader's complaint.
inline std::expected<std::vector<JsonObject>, std::string> parse_json_lines(std::string_view bytes) {
    detail::TempFile script(detail::json_reader);
    detail::TempFile input(bytes);
    if (script.path().empty() || input.path().empty()) return std::unexpected("cannot create temporary files");
    auto result = detail::run_command("python3 " + detail::quoted(script.path()) + " " + detail::quoted(input.path()));
    if (result.status != 0) return std::unexpected("python3 json: " + result.output);
    std::vector<JsonObject> objects;
    std::size_t start = 0;
    while (start < result.output.size()) {
        std::size_t end = result.output.find('\n', start);
        if (end == std::string::npos) end = result.output.size();
        std::string_view line(result.output.data() + start, end - start);
        start = end + 1;
        if (line == "object") {
            objects.emplace_back();
        } else if (line.starts_with("member ") && !objects.empty()) {
            line.remove_prefix(7);
            std::size_t a = line.find(' ');
            std::size_t b = line.find(' ', a + 1);
            if (a == std::string_view::npos || b == std::string_view::npos) return std::unexpected("bad reader line");
            JsonMember m{detail::unhex(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1)),
                         std::string(line.substr(b + 1))};
            if (m.type == "str" || m.type == "other") m.value = detail::unhex(m.value);
            objects.back().push_back(std::move(m));
        } else if (line != "end") {
            return std::unexpected("unexpected reader output: " + std::string(line));
        }
    }
    return objects;
}

// Validates `document` against the JUnit schema with xmllint. Nothing when it
// is valid, else xmllint's messages.
inline std::optional<std::string> junit_schema_errors(std::string_view document) {
    detail::TempFile input(document);
    if (input.path().empty()) return "cannot create a temporary file";
    auto result = detail::run_command("xmllint --noout --schema " + detail::quoted(RYN_TEST_DATA_DIR "/junit-10.xsd") +
                                      " " + detail::quoted(input.path()));
    if (result.status == 0) return std::nullopt;
    return "xmllint: " + result.output;
}

// "exec_time": NUMBER  ->  "exec_time": <T>
inline std::string mask_json_exec_time(std::string_view text) {
    static const std::regex time(R"(("exec_time": )[0-9]+(\.[0-9]+)?)");
    return std::regex_replace(std::string(text), time, "$1<T>");
}

// time="NUMBER"  ->  time="<T>"
inline std::string mask_junit_time(std::string_view text) {
    static const std::regex time(R"(( time=")[0-9]+(\.[0-9]+)?")");
    return std::regex_replace(std::string(text), time, "$1<T>\"");
}

// "panicked at PATH:LINE:COLUMN:"  ->  "panicked at PATH:<L>:<C>:"; where a
// failure was raised is the failure report's business, not the report format's.
inline std::string mask_panic_location(std::string_view text) {
    static const std::regex location(R"((panicked at [^:\n\\]+):[0-9]+:[0-9]+:)");
    return std::regex_replace(std::string(text), location, "$1:<L>:<C>:");
}

}  // namespace ryn::e2e::machine
