# What every test of a folder gets unless it says otherwise, so that a test
# added later with add_test, or with one of the folder's functions, has it too:
#
#   portpeek_test_defaults(LABEL [NEEDS TARGET...])
#
# called once at the top of a folder's CMakeLists.txt. At the end of that
# folder, each of its tests without LABELS gets LABEL, without TIMEOUT 30 s
# (a hang costs seconds, not minutes), and an environment that does
# not depend on the user's: the driver library's variables unset, and HOME,
# XDG_CONFIG_HOME and XDG_RUNTIME_DIR in a folder of the test's own under
# testenv/ in the build tree, made afresh at every CTest run (the simulated
# cards shared through XDG_RUNTIME_DIR start as new, the user's configuration
# and cards are never reached). A variable the test sets itself, in ENVIRONMENT
# or ENVIRONMENT_MODIFICATION, is left as it is. GoogleTest programs
# registered with portpeek_discovered_tests get the same once discovered.
#
# The target LABEL_tests builds what the folder's tests run: the folder's own
# programs and libraries and the NEEDS targets, so that one label's tests can
# be built and run without the whole product (the quick and fuzz presets).

# CTest reads this file too, for its defaults' own policies.
cmake_policy(VERSION 3.25)

set(PORTPEEK_TEST_TIMEOUT 30)
# Programs built with the sanitizers run a few times slower: every timeout,
# the tests' own included, is three times as long there.
set(PORTPEEK_TEST_TIMEOUT_SCALE 1)
if(PORTPEEK_SANITIZE)
    set(PORTPEEK_TEST_TIMEOUT_SCALE 3)
endif()
# The driver library's variables: a test starts without them unless it sets them.
set(PORTPEEK_TEST_UNSET CARDLNK_CONFIG CARDLNK_BACKEND CARDLNK_LOG CARDLNK_STATE CARDLNK_REMOTE CARDLNK_HOPS)

function(portpeek_test_defaults label)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "NEEDS")
    if(NOT TARGET ${label}_tests)
        add_custom_target(${label}_tests)
    endif()
    if(arg_NEEDS)
        add_dependencies(${label}_tests ${arg_NEEDS})
    endif()
    # Deferred to the end of the calling folder, when all its tests exist.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _portpeek_apply_test_defaults [[${label}]])")
endfunction()

# Registers the tests that gtest_discover_tests finds in TARGET for the
# folder's defaults; they exist only at CTest time, in the list TARGET_TESTS.
function(portpeek_discovered_tests target)
    set_property(DIRECTORY APPEND PROPERTY PORTPEEK_DISCOVERED ${target})
endfunction()

# The unittest classes of a Python test FILE, each one CTest test named
# PREFIX and the class's name without its "Test", found when CTest runs, as
# gtest_discover_tests finds GoogleTest's: a class added to the file runs
# without an edit here. The file runs one class given its name without
# "Test" as its argument. The tests get the folder's defaults, TIMEOUT
# seconds (scaled as every timeout is) and ENVIRONMENT.
#
#   portpeek_python_tests(NAME FILE PREFIX PREFIX [PYTHON EXE] [TIMEOUT S] [ENVIRONMENT VAR=VALUE...])
function(portpeek_python_tests name file)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "PREFIX;PYTHON;TIMEOUT" "ENVIRONMENT")
    if(NOT arg_PYTHON)
        set(arg_PYTHON ${Python3_EXECUTABLE})
    endif()
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT ${PORTPEEK_TEST_TIMEOUT})
    endif()
    math(EXPR timeout "${arg_TIMEOUT} * ${PORTPEEK_TEST_TIMEOUT_SCALE}")
    # One list, whether the settings came as words or as one quoted list.
    string(REPLACE "\\;" ";" arg_ENVIRONMENT "${arg_ENVIRONMENT}")
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_discover.cmake)
    # Classes read with ast, without running the file.
    set(list_classes "import ast, sys; print(';'.join(n.name for n in ast.parse(open(sys.argv[1]).read()).body if isinstance(n, ast.ClassDef) and n.name.startswith('Test')))")
    file(GENERATE OUTPUT ${script} CONTENT "
execute_process(COMMAND [==[${arg_PYTHON}]==] -c [==[${list_classes}]==] [==[${file}]==]
    OUTPUT_VARIABLE classes OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
    set(classes TestNOT_LISTED)
endif()
set(${name}_TESTS)
set(${name}_TIMEOUT ${timeout})
set(prefix [==[${arg_PREFIX}]==])
foreach(class IN LISTS classes)
    string(REGEX REPLACE \"^Test\" \"\" suite \"\${class}\")
    add_test(\"\${prefix}\${suite}\" [==[${arg_PYTHON}]==] [==[${file}]==] \${suite})
    set_tests_properties(\"\${prefix}\${suite}\" PROPERTIES ENVIRONMENT [==[${arg_ENVIRONMENT}]==])
    list(APPEND ${name}_TESTS \"\${prefix}\${suite}\")
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    portpeek_discovered_tests(${name})
endfunction()

# The folder of test NAME's own; short, as sockets in XDG_RUNTIME_DIR have a
# length limit.
function(_portpeek_test_root out name)
    string(SHA1 hash "${name}")
    string(SUBSTRING "${hash}" 0 12 hash)
    set(${out} ${PROJECT_BINARY_DIR}/testenv/${hash} PARENT_SCOPE)
endfunction()

# The variable settings that give test NAME its own environment, as
# ENVIRONMENT_MODIFICATION entries; SKIP lists the variables the test sets.
function(_portpeek_test_environment out name skip)
    _portpeek_test_root(root ${name})
    set(settings)
    foreach(variable IN LISTS PORTPEEK_TEST_UNSET)
        if(NOT variable IN_LIST skip)
            list(APPEND settings ${variable}=unset:)
        endif()
    endforeach()
    foreach(setting IN ITEMS HOME=${root} XDG_CONFIG_HOME=${root}/config XDG_RUNTIME_DIR=${root}/run)
        string(REGEX REPLACE "=.*" "" variable "${setting}")
        if(NOT variable IN_LIST skip)
            string(REPLACE "=" "=set:" setting "${setting}")
            list(APPEND settings ${setting})
        endif()
    endforeach()
    set(${out} "${settings}" PARENT_SCOPE)
endfunction()

function(_portpeek_apply_test_defaults label)
    set(variables ${PORTPEEK_TEST_UNSET} HOME XDG_CONFIG_HOME XDG_RUNTIME_DIR)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        get_test_property(${test} LABELS labels)
        if(NOT labels)
            set_tests_properties(${test} PROPERTIES LABELS ${label})
        endif()
        get_test_property(${test} TIMEOUT timeout)
        if(NOT timeout)
            set(timeout ${PORTPEEK_TEST_TIMEOUT})
        endif()
        math(EXPR timeout "${timeout} * ${PORTPEEK_TEST_TIMEOUT_SCALE}")
        set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
        get_test_property(${test} ENVIRONMENT environment)
        get_test_property(${test} ENVIRONMENT_MODIFICATION modification)
        set(own)
        foreach(variable IN LISTS variables)
            if("${environment};${modification}" MATCHES "(^|;)${variable}=")
                list(APPEND own ${variable})
            endif()
        endforeach()
        _portpeek_test_environment(settings ${test} "${own}")
        set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION ${settings})
    endforeach()

    get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY)$")
            add_dependencies(${label}_tests ${target})
        endif()
    endforeach()

    # At CTest time, before any test runs: every test's folder made afresh,
    # and the discovered tests given the defaults.
    get_property(discovered DIRECTORY PROPERTY PORTPEEK_DISCOVERED)
    math(EXPR timeout "${PORTPEEK_TEST_TIMEOUT} * ${PORTPEEK_TEST_TIMEOUT_SCALE}")
    set(script ${CMAKE_CURRENT_BINARY_DIR}/portpeek_test_defaults.cmake)
    file(WRITE ${script}
        "set(PROJECT_BINARY_DIR [[${PROJECT_BINARY_DIR}]])\n"
        "set(timeout ${timeout})\n"
        "include([[${CMAKE_CURRENT_FUNCTION_LIST_FILE}]])\n"
        "_portpeek_fresh_test_folders([[${tests}]] [[${discovered}]] [[${label}]])\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# Run by CTest: makes the folders of TESTS and of the tests discovered in the
# GoogleTest programs DISCOVERED, and gives the latter the defaults.
function(_portpeek_fresh_test_folders tests discovered label)
    set(all ${tests})
    foreach(target IN LISTS discovered)
        # A program not built yet stands as one test of this name.
        set(found ${target}_NOT_BUILT)
        if(DEFINED ${target}_TESTS)
            set(found ${${target}_TESTS})
        endif()
        # A discovery that knows its tests take longer says so in TARGET_TIMEOUT.
        set(own_timeout ${timeout})
        if(DEFINED ${target}_TIMEOUT)
            set(own_timeout ${${target}_TIMEOUT})
        endif()
        foreach(test IN LISTS found)
            _portpeek_test_environment(settings ${test} "")
            set_tests_properties(${test} PROPERTIES LABELS ${label} TIMEOUT ${own_timeout}
                ENVIRONMENT_MODIFICATION "${settings}")
        endforeach()
        list(APPEND all ${found})
    endforeach()
    foreach(test IN LISTS all)
        _portpeek_test_root(root ${test})
        file(REMOVE_RECURSE ${root})
        file(MAKE_DIRECTORY ${root}/config ${root}/run)
        file(CHMOD ${root}/run DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
        # Which test the folder belongs to, for whoever looks into it.
        file(WRITE ${root}/TEST "${test}\n")
    endforeach()
endfunction()
