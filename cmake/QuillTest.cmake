include(CMakeParseArguments)

# Tests that need a POSIX system (fork and kill, mkfifo, hard links made with link(), chattr +i through <linux/fs.h>,
# running as another user, tmpfs and bind mounts, LD_PRELOAD, python3, an X server with a tray) are declared with
# POSIX_ONLY; a Windows build leaves them out. This is the one place that decides it: helper libraries and programs
# that only such tests use are built under the same variable.
if(WIN32)
    set(QUILL_POSIX_TESTS OFF)
else()
    set(QUILL_POSIX_TESTS ON)
endif()

# add_quill_test(NAME <name> SOURCES <files...> LIBS <targets...> [ENVIRONMENT <VAR=value...>] [TIMEOUT <s>]
#                [LAUNCHER <command...>] [POSIX_ONLY])
#
# Builds one QtTest executable and registers it with CTest. Tests run under the offscreen Qt platform and a
# UTF-8 locale unless ENVIRONMENT overrides them; LAUNCHER wraps the command (for example a script that
# starts Xvfb with a system tray first). A POSIX_ONLY test is not declared at all where QUILL_POSIX_TESTS is off, so
# the calls that follow it (compile definitions, dependencies) must sit in an if(QUILL_POSIX_TESTS) too.
function(add_quill_test)
    cmake_parse_arguments(QT "POSIX_ONLY" "NAME;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;LAUNCHER" ${ARGN})
    if(NOT QT_NAME)
        message(FATAL_ERROR "add_quill_test: NAME is required")
    endif()
    if(QT_POSIX_ONLY AND NOT QUILL_POSIX_TESTS)
        return()
    endif()
    add_executable(${QT_NAME} ${QT_SOURCES})
    target_link_libraries(${QT_NAME} PRIVATE Qt6::Test ${QT_LIBS})
    target_include_directories(${QT_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    quill_set_warnings(${QT_NAME})
    add_test(NAME ${QT_NAME} COMMAND ${QT_LAUNCHER} $<TARGET_FILE:${QT_NAME}>)
    if(NOT QT_TIMEOUT)
        set(QT_TIMEOUT 300)
    endif()
    set_tests_properties(${QT_NAME} PROPERTIES
        TIMEOUT ${QT_TIMEOUT}
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LC_ALL=C.UTF-8;LANG=C.UTF-8;QTEST_FUNCTION_TIMEOUT=600000;${QT_ENVIRONMENT}")
endfunction()

# add_quill_win32_test(NAME <name> SOURCES <files...> [DEPENDS <files...>] [TIMEOUT <s>])
#
# A test of the Windows layer in plain C++ and Win32, without Qt (sources given with their full paths). On Windows it
# is an ordinary executable; elsewhere it is cross-built with MinGW-w64 and run under Wine, where both are installed,
# in a Wine prefix of its own in the build folder so that such tests can run at once. A prefix's first start sets it
# up (wineboot), which can take a minute on a slow machine. mscoree and mshtml are off so that Wine does not look for
# Mono and Gecko, winemenubuilder so that no menu entries are written into the user's home. A console program needs
# no X display.
find_program(QUILL_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
find_program(QUILL_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine)
function(add_quill_win32_test)
    cmake_parse_arguments(QW "" "NAME;TIMEOUT" "SOURCES;DEPENDS" ${ARGN})
    if(NOT QW_TIMEOUT)
        set(QW_TIMEOUT 600)
    endif()
    if(WIN32)
        add_executable(${QW_NAME} ${QW_SOURCES})
        target_include_directories(${QW_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
        quill_set_warnings(${QW_NAME})
        add_test(NAME ${QW_NAME} COMMAND ${QW_NAME})
        set_tests_properties(${QW_NAME} PROPERTIES TIMEOUT ${QW_TIMEOUT})
        return()
    endif()
    if(NOT QUILL_MINGW_CXX OR NOT QUILL_WINE64)
        message(STATUS "${QW_NAME} is not built: x86_64-w64-mingw32-g++ or wine64 is missing "
                       "(Debian: g++-mingw-w64-x86-64, wine64)")
        return()
    endif()
    set(exe ${CMAKE_CURRENT_BINARY_DIR}/${QW_NAME}.exe)
    set(flags -std=c++17 -O1 -Wall -Wextra -Wpedantic -static)
    if(QUILL_WERROR)
        list(APPEND flags -Werror)
    endif()
    add_custom_command(OUTPUT ${exe}
        COMMAND ${QUILL_MINGW_CXX} ${flags} -I${PROJECT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/tests ${QW_SOURCES} -o ${exe}
        DEPENDS ${QW_SOURCES} ${QW_DEPENDS}
        COMMENT "Cross-building ${QW_NAME}.exe with MinGW-w64"
        VERBATIM)
    add_custom_target(${QW_NAME} ALL DEPENDS ${exe})
    add_test(NAME ${QW_NAME} COMMAND ${QUILL_WINE64} ${exe})
    set_tests_properties(${QW_NAME} PROPERTIES
        TIMEOUT ${QW_TIMEOUT}
        ENVIRONMENT "WINEPREFIX=${CMAKE_CURRENT_BINARY_DIR}/wineprefix-${QW_NAME};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=d")
endfunction()
