#pragma once

// A minimal test harness for the Windows backend programs (no Qt on Windows
// builds here): TEST_CASE registers a function, CHECK and CHECK_EQ record
// failures without stopping the case, REQUIRE stops it. main() runs every case
// and ends with the line "N passed, N failed"; the exit status is 1 when any failed.

#include <windows.h>

#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace check {

struct Case {
    const char *name;
    void (*body)();
};

inline std::vector<Case> &cases()
{
    static std::vector<Case> all;
    return all;
}

inline int &failures_in_case()
{
    static int count = 0;
    return count;
}

struct Registrar {
    Registrar(const char *name, void (*body)()) { cases().push_back({name, body}); }
};

struct Stop {};  // thrown by REQUIRE to end the case

inline void fail(const char *file, int line, const std::string &what)
{
    std::printf("  %s:%d: %s\n", file, line, what.c_str());
    std::fflush(stdout);
    ++failures_in_case();
}

template <class T>
std::string show(const T &value)
{
    std::ostringstream out;
    if constexpr (std::is_same_v<T, std::string>)
        out << '"' << value << '"';
    else if constexpr (std::is_same_v<T, bool>)
        out << (value ? "true" : "false");
    else
        out << value;
    return out.str();
}

template <class A, class B>
bool equal(const A &a, const B &b, const char *a_text, const char *b_text, const char *file, int line)
{
    if (a == b)
        return true;
    fail(file, line, std::string(a_text) + " == " + b_text + " (" + show(a) + " vs " + show(b) + ")");
    return false;
}

// Wine's ntdll exports this; Windows' does not. Used only to decide which of
// two documented behaviours a check expects, never to skip a check.
inline bool under_wine()
{
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// What the run showed, for the log of a wine run (not a check).
inline void note(const std::string &text)
{
    std::printf("  NOTE: %s\n", text.c_str());
    std::fflush(stdout);
}

inline int run_all()
{
    int passed = 0;
    int failed = 0;
    for (const Case &c : cases()) {
        failures_in_case() = 0;
        std::printf("RUN  %s\n", c.name);
        std::fflush(stdout);
        try {
            c.body();
        } catch (const Stop &) {
        } catch (const std::exception &e) {
            fail(__FILE__, __LINE__, std::string("exception: ") + e.what());
        }
        const bool ok = failures_in_case() == 0;
        std::printf("%s %s\n", ok ? "PASS" : "FAIL", c.name);
        ok ? ++passed : ++failed;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}

} // namespace check

#define TEST_CASE(name)                                              \
    static void name();                                              \
    static const check::Registrar name##_registrar(#name, &name);    \
    static void name()

#define CHECK(condition)                                                        \
    do {                                                                        \
        if (!(condition))                                                       \
            check::fail(__FILE__, __LINE__, "CHECK(" #condition ")");           \
    } while (0)

#define REQUIRE(condition)                                                      \
    do {                                                                        \
        if (!(condition)) {                                                     \
            check::fail(__FILE__, __LINE__, "REQUIRE(" #condition ")");         \
            throw check::Stop{};                                                \
        }                                                                       \
    } while (0)

#define CHECK_EQ(a, b) check::equal((a), (b), #a, #b, __FILE__, __LINE__)

#define CHECK_MAIN \
    int main() { return check::run_all(); }
