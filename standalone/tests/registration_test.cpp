// Runs in a process of its own: the registry must be empty until the
// registrars are called.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "standinIoc.h"

namespace
{

// Listed by character code, capitals before lower case, because the registered names are compared
// with this vector element by element.
const std::vector<std::string> subroutineNames = {"ArrayOut", "InitArrayOut",
                                                  "killAllZeroes"};

std::set<std::string> exportedSymbols()
{
    const std::string command =
        std::string(OSTREL_NM) + " -D --defined-only " + OSTREL_LIBRARY;
    // If popen fails, the pointer is null: the loop is skipped, pclose is not called, and the
    // empty set makes the caller's comparison fail.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"),
                                                pclose);
    std::set<std::string> symbols;
    char line[512];
    while (pipe && fgets(line, sizeof line, pipe.get())) {
        std::istringstream fields(line);
        std::string address, kind, name;
        // nm prints a defined symbol as address, kind and name, so the third word is the one
        // wanted.
        fields >> address >> kind >> name;
        // Symbols the linker defines in every shared object.
        if (name != "_init" && name != "_fini" && name != "__bss_start" &&
            name != "_edata" && name != "_end")
            symbols.insert(name);
    }
    return symbols;
}

} // namespace

TEST(Registration, RegistrarsAloneRegisterTheThreeNamesExactly)
{
    std::string error;
    void *library = standin::loadLibrary(OSTREL_LIBRARY, error);
    ASSERT_NE(library, nullptr) << error;
    // This has to be checked before the first registrar runs, as it shows that loading alone
    // registers nothing.
    EXPECT_TRUE(standin::registeredNames().empty());

    for (const std::string &name : subroutineNames)
        ASSERT_TRUE(standin::runRegistrar(library, name, error)) << error;

    EXPECT_EQ(standin::registeredNames(), subroutineNames);
    // These differ from the real names only in the case of a letter, so the lookup must be
    // case-sensitive.
    for (const char *wrongCase : {"arrayout", "initArrayOut", "KillAllZeroes"})
        EXPECT_EQ(standin::findSubroutine(wrongCase), nullptr) << wrongCase;
    // Equal pointers collapse in a set, so three entries mean that no two names share a function.
    const std::set<standin::Subroutine> distinct = {
        standin::findSubroutine("ArrayOut"),
        standin::findSubroutine("InitArrayOut"),
        standin::findSubroutine("killAllZeroes")};
    EXPECT_EQ(distinct.size(), 3u);

    standin::Subroutine killAllZeroes =
        standin::findSubroutine("killAllZeroes");
    ASSERT_NE(killAllZeroes, nullptr);
    EXPECT_EQ(killAllZeroes(nullptr), 0);
    subRecord record{};
    // With A and dpvt nonzero, clearing either one would show in the byte comparison below.
    record.a = 3.0;
    record.dpvt = &record;
    unsigned char before[sizeof record];
    std::memcpy(before, &record, sizeof record);
    EXPECT_EQ(killAllZeroes(&record), 0);
    EXPECT_EQ(std::memcmp(&record, before, sizeof record), 0);
}

TEST(Registration, OnlyTheRegistrarPointersAreExported)
{
#ifdef OSTREL_SANITIZED
    GTEST_SKIP() << "sanitizer instrumentation exports type information";
#endif
    const std::set<std::string> expected = {
        "pvar_func_register_func_ArrayOut",
        "pvar_func_register_func_InitArrayOut",
        "pvar_func_register_func_killAllZeroes"};
    // Comparing whole sets catches a missing registrar pointer as well as an extra symbol.
    EXPECT_EQ(exportedSymbols(), expected);
}
