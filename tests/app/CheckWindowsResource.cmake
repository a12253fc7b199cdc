# cmake -DWINDRES=<windres> -DRC=<quillbox.rc> -DOBJECT=<output .o> -P CheckWindowsResource.cmake
#
# Compiles the executable's resource script as the MinGW build does (to an object file, the manifest included), reads
# the object's resources back as text and checks that the icon and the manifest, with the settings the program relies
# on, are in it.
execute_process(COMMAND ${WINDRES} -DQUILL_MANIFEST_RESOURCE --input ${RC} --output ${OBJECT} --output-format coff
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "windres did not compile ${RC}: ${errors}")
endif()
execute_process(COMMAND ${WINDRES} --input ${OBJECT} --output-format rc
                RESULT_VARIABLE result OUTPUT_VARIABLE resources ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "windres did not read ${OBJECT} back: ${errors}")
endif()
# windres writes a quote inside a string as two.
set(expected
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
