# SPDX-License-Identifier: MIT
# Functions that every format folder uses to add what it delivers.
#
#   lumo_add_format_library(<target> SOURCES ... [LIBS ...])
#       The format's code (records, parsing, pixel loops, writer and the handler class), compiled
#       once as a static library that the plug-in, its test, its fuzz target and its benchmark link.
#
#   lumo_add_deliverable(<lumo_name> LIBRARY <format library> SOURCES <plug-in class sources>)
#       The plug-in module itself, written to <build>/plugins/imageformats/ and installed into
#       LUMO_PLUGIN_INSTALL_DIR. The plug-in header names its metadata JSON in Q_PLUGIN_METADATA.
#
#   lumo_add_test(<name> SOURCES ... [LIBS ...] [DEPENDS <deliverables>])
#       A QtTest program run by CTest with the offscreen platform; it links tests/common.
#
#   lumo_add_fuzzer(<name> HANDLER <class> HEADER <include> LIBRARY <format library>
#                   [REGRESSIONS <folders under tests/data>...])
#       A libFuzzer target from the generic driver in fuzz/, with seeds in fuzz/corpus/<name>/.
#       With the tests, the same driver is also built as replay_<name>, a CTest test that runs
#       the seeds and the regression inputs once in every build.
#
#   lumo_add_benchmark(<name> SOURCES ... [LIBS ...] [DEPENDS <deliverables>])
#       A Google Benchmark program under bench/.

function(lumo_add_format_library target)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC lumo_frame Qt6::Core Qt6::Gui ${ARG_LIBS})
    lumo_production_warnings(${target})
    # Linked into one plug-in each: nothing of it is exported from the module.
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

function(lumo_add_deliverable name)
    cmake_parse_arguments(ARG "" "LIBRARY" "SOURCES" ${ARGN})
    add_library(${name} MODULE ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARY})
    target_compile_definitions(${name} PRIVATE QT_PLUGIN QT_SHARED)
    lumo_production_warnings(${name})
    include(LumoKeys)
    lumo_add_plugin_keys(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES
        PREFIX "lib"
        LIBRARY_OUTPUT_DIRECTORY ${LUMO_PLUGIN_OUTPUT_DIR}
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    install(TARGETS ${name} LIBRARY DESTINATION ${LUMO_PLUGIN_INSTALL_DIR})
    set_property(GLOBAL APPEND PROPERTY LUMO_DELIVERABLES ${name})
endfunction()

function(lumo_add_test name)
    if(NOT LUMO_TESTS_ENABLED)
        return()
    endif()
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;DEPENDS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE lumo_testcommon ${ARG_LIBS})
    if(ARG_DEPENDS)
        add_dependencies(${name} ${ARG_DEPENDS})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 600)
    endif()
    # Time bounds in the tests widen by this factor where the code runs slower than native.
    set(_slowdown 1)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
        set(_slowdown 10)
    elseif(LUMO_SANITIZE)
        set(_slowdown 4)
    endif()
    # QtTest's own watchdog (five minutes a test function) gives way to the test's timeout.
    math(EXPR _function_timeout "${ARG_TIMEOUT} * 1000")
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FORCE_STDERR_LOGGING=1;LUMO_TEST_SLOWDOWN=${_slowdown};QTEST_FUNCTION_TIMEOUT=${_function_timeout}")
endfunction()

function(lumo_add_fuzzer name)
    cmake_parse_arguments(ARG "" "HANDLER;HEADER;LIBRARY" "REGRESSIONS" ${ARGN})
    set(_definitions
        LUMO_FUZZ_HANDLER=${ARG_HANDLER}
        LUMO_FUZZ_HEADER="${ARG_HEADER}"
        LUMO_QT_PLUGIN_DIR="${LUMO_QT_PLUGIN_DIR}")
    if(LUMO_BUILD_FUZZERS)
        add_executable(fuzz_${name} ${PROJECT_SOURCE_DIR}/fuzz/driver.cpp)
        target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBRARY})
        target_compile_definitions(fuzz_${name} PRIVATE ${_definitions})
        target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
        set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
        set_property(GLOBAL APPEND PROPERTY LUMO_FUZZERS ${name})
    endif()
    if(LUMO_TESTS_ENABLED)
        add_executable(replay_${name} ${PROJECT_SOURCE_DIR}/fuzz/driver.cpp ${PROJECT_SOURCE_DIR}/fuzz/replay.cpp)
        target_link_libraries(replay_${name} PRIVATE ${ARG_LIBRARY})
        target_compile_definitions(replay_${name} PRIVATE ${_definitions})
        set_target_properties(replay_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
        set(_inputs ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
        foreach(_folder IN LISTS ARG_REGRESSIONS)
            list(APPEND _inputs ${PROJECT_SOURCE_DIR}/tests/data/${_folder})
        endforeach()
        add_test(NAME replay_${name} COMMAND replay_${name} ${_inputs})
        set_tests_properties(replay_${name} PROPERTIES TIMEOUT 600)
    endif()
endfunction()

function(lumo_add_benchmark name)
    if(NOT LUMO_BUILD_BENCHMARKS)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
    add_executable(bench_${name} ${ARG_SOURCES})
    target_link_libraries(bench_${name} PRIVATE lumo_benchcommon ${ARG_LIBS})
    if(ARG_DEPENDS)
        add_dependencies(bench_${name} ${ARG_DEPENDS})
    endif()
    set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
