include(CMakeParseArguments)

# add_quill_test(NAME <name> SOURCES <files...> LIBS <targets...> [ENVIRONMENT <VAR=value...>] [TIMEOUT <s>]
#                [LAUNCHER <command...>])
#
# Builds one QtTest executable and registers it with CTest. Tests run under the offscreen Qt platform and a
# UTF-8 locale unless ENVIRONMENT overrides them; LAUNCHER wraps the command (for example a script that
# starts Xvfb with a system tray first).
function(add_quill_test)
    cmake_parse_arguments(QT "" "NAME;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;LAUNCHER" ${ARGN})
    if(NOT QT_NAME)
        message(FATAL_ERROR "add_quill_test: NAME is required")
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
