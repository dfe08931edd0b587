// A GoogleTest main for programs whose suites each need the library started
// with an environment of their own: the library reads it once, at its first
// call, for the life of the process. CTest runs every discovered test case in
// a process of its own, and this main sets that case's suite's variables (and
// folder) before any test runs, so a new test in a suite needs no CMake edit
// and a new suite only its row here.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

struct SuiteEnvironment {
    std::map<std::string, std::string> Variables; // an empty value unsets
    std::string Folder;                           // to start in; empty: where started
};

// The suite that a filter of one test case names: "Suite.Case" or, for a
// parameterised case, "Prefix/Suite.Case/Parameter".
inline std::string FilteredSuite(const std::string &filter)
{
    std::string suite = filter.substr(0, filter.find('.'));
    if (const auto slash = suite.rfind('/'); slash != std::string::npos)
        suite = suite.substr(slash + 1);
    return suite;
}

inline int RunWithSuiteEnvironment(int argc, char **argv,
                                   const std::map<std::string, SuiteEnvironment> &table)
{
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    const std::string filter = testing::GTEST_FLAG(filter);
    const auto found = table.find(FilteredSuite(filter));
    if (filter.find_first_of("*?:-") != std::string::npos || found == table.end()) {
        std::fprintf(stderr, "Run one test case, as CTest does (--gtest_filter=Suite.Case); '%s' names %s.\n",
                     filter.c_str(), found == table.end() ? "no suite with an environment" : "several");
        return 1;
    }
    for (const auto &[name, value] : found->second.Variables) {
        if (value.empty())
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    if (!found->second.Folder.empty() && chdir(found->second.Folder.c_str()) != 0) {
        std::perror(found->second.Folder.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
