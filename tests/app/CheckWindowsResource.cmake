# cmake -DWINDRES=<windres> -DRC=<quillbox.rc> -DOBJECT=<output .o> -DINCLUDE=<folder of quillbox_version.h>
#       -DVERSION=<project version> -P CheckWindowsResource.cmake
#
# Compiles the executable's resource script as the MinGW build does (to an object file, the manifest included), reads
# the object's resources back as text and checks that the icon, the manifest, with the settings the program relies
# on, and the version resource with the project's version are in it.
execute_process(COMMAND ${WINDRES} -DQUILL_MANIFEST_RESOURCE -I${INCLUDE} --input ${RC} --output ${OBJECT}
                        --output-format coff
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "windres did not compile ${RC}: ${errors}")
endif()
execute_process(COMMAND ${WINDRES} --input ${OBJECT} --output-format rc
                RESULT_VARIABLE result OUTPUT_VARIABLE resources ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "windres did not read ${OBJECT} back: ${errors}")
endif()
# The version as four numbers, a missing part 0.
string(REPLACE "." ";" parts "${VERSION}")
list(APPEND parts 0 0 0)
list(SUBLIST parts 0 3 parts)
list(JOIN parts ", " numbers)
# windres writes a quote inside a string as two, and a string with characters beyond ASCII as L"..." with escapes.
set(expected
    "1 VERSIONINFO"
    " FILEVERSION ${numbers}, 0"
    " PRODUCTVERSION ${numbers}, 0"
    "VALUE \"FileVersion\", \"${VERSION}\""
    "VALUE \"ProductVersion\", \"${VERSION}\""
    "VALUE \"ProductName\", \"Quillbox\""
    "VALUE \"OriginalFilename\", \"quillbox.exe\""
    # 文件夹加密工具
    "VALUE \"FileDescription\", L\"Quillbox \\x6587\\x4ef6\\x5939\\x52a0\\x5bc6\\x5de5\\x5177\""
    "VALUE \"Translation\", 0x804, 1200"
    "\"IDI_ICON1\" 14 /* RT_GROUP_ICON */"
    "1 24 /* RT_MANIFEST */"
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
    ">PerMonitorV2</dpiAwareness>"
    ">true/pm</dpiAware>"
    ">true</longPathAware>"
    ">UTF-8</activeCodePage>"
    "level=\"\"asInvoker\"\"")
set(missing 0)
foreach(text IN LISTS expected)
    string(FIND "${resources}" "${text}" at)
    if(at EQUAL -1)
        message(SEND_ERROR "not in the compiled resources: ${text}")
        set(missing 1)
    else()
        message(STATUS "found: ${text}")
    endif()
endforeach()
if(missing)
    message(FATAL_ERROR "the resources as windres reads them back:\n${resources}")
endif()
