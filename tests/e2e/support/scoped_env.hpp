// One environment setting changed for one scope and put back as it was when
// the scope ends, so that no test leaves its settings to the next (tests run
// in any order, and repeated). Header only, for unit and end-to-end tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace ryn::test_files {

// Sets `name` to `value`, or removes it for nullopt, until destroyed.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace ryn::test_files
