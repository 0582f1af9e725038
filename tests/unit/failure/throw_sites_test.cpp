#include "runner/failure/throw_sites.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <future>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

namespace ryn::runner {
namespace {

// Throws, catches and answers where the caught exception was thrown.
template <class F>
std::optional<SourceLine> site_of_throw_in(F&& body) {
    try {
        body();
    } catch (...) {
        return throw_site_of(std::current_exception());
    }
    ADD_FAILURE() << "nothing was thrown";
    return std::nullopt;
}

// Each thrower notes the line of its throw expression first.
unsigned thrown_at = 0;

[[gnu::noinline]] void throws_runtime_error() {
    // The position taken and the code it names share a line.
    // clang-format off
    thrown_at = std::source_location::current().line(); throw std::runtime_error("here");
    // clang-format on
}

[[gnu::noinline]] void throws_a_number() {
    // The position taken and the code it names share a line.
    // clang-format off
    thrown_at = std::source_location::current().line(); throw 17;
    // clang-format on
}

[[gnu::noinline]] void calls_a_thrower() {
    throws_runtime_error();
    asm volatile("");
}

[[gnu::noinline]] void rethrows() {
    try {
        throws_a_number();
    } catch (...) {
        throw;
    }
}

// The position names this file, as every other position of this build does
// (relative to the source root), and the line of the throw expression.
TEST(ThrowSites, ThrowsInTheProgramsOwnCode) {
    const std::string file = std::source_location::current().file_name();
    struct Row {
        const char* label;
        void (*body)();
    } rows[] = {
        {"std::runtime_error", throws_runtime_error},
        {"a number", throws_a_number},
        {"in a function called", calls_a_thrower},
        {"rethrown from a handler", rethrows},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        thrown_at = 0;
        std::optional<SourceLine> site = site_of_throw_in(row.body);
        ASSERT_TRUE(site);
        EXPECT_EQ(site->file, file);
        EXPECT_EQ(site->line, thrown_at);
        EXPECT_GT(site->column, 0u);
    }
}

TEST(ThrowSites, ThrowsOutsideTheProgramsCodeOrThreadAreNotGuessed) {
    struct Row {
        const char* label;
        std::optional<SourceLine> site;
    };
    const Row rows[] = {
        // Thrown inside the C++ library, which calls its own __cxa_throw.
        {"std::vector::at", site_of_throw_in([] { (void)std::vector<int>{}.at(1); })},
        // The same, just after an exception of the same type thrown here and
        // freed: the library's exception may take its place in memory, and
        // must not be taken for it.
        {"std::vector::at after one of our own", site_of_throw_in([] {
             try {
                 throw std::out_of_range("ours");
             } catch (const std::out_of_range&) {
             }
             (void)std::vector<int>{}.at(1);
         })},
        // Thrown on another thread and passed over.
        {"from a std::future",
         site_of_throw_in([] { std::async(std::launch::async, [] { throw std::runtime_error("away"); }).get(); })},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(row.site, std::nullopt);
    }
}

TEST(ThrowSites, OnlyTheLastFewThrowsAreKept) {
    std::exception_ptr kept;
    try {
        throw std::runtime_error("kept for later");
    } catch (...) {
        kept = std::current_exception();
    }
    EXPECT_TRUE(throw_site_of(kept));
    // Newer throws push the record of the kept exception out.
    for (int i = 0; i < 8; ++i) {
        try {
            throw i;
        } catch (int) {
        }
    }
    EXPECT_EQ(throw_site_of(kept), std::nullopt);
    EXPECT_EQ(throw_site_of(std::exception_ptr()), std::nullopt);
}

}  // namespace
}  // namespace ryn::runner
