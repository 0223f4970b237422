# Shared build settings and the helpers every folder uses.

add_library(qx_cxx_settings INTERFACE)
target_compile_options(qx_cxx_settings INTERFACE -Wall -Wextra -Werror=unused-result)
if(QX_WERROR)
  target_compile_options(qx_cxx_settings INTERFACE -Werror)
endif()
# clang checks what the locks guard (QX_GUARDED_BY, QX_REQUIRES of platform/thread_annotations.h);
# a finding is an error in every clang build.
target_compile_options(qx_cxx_settings INTERFACE
  $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety -Werror=thread-safety>)
# GCC 12's optimised builds report false positives inside inlined library code: -Wrestrict in
# libstdc++'s string concatenation and -Wmaybe-uninitialized in the date library's parser. They
# are not findings about our code, and they move with every new caller. (The sanitizer builds
# are optimised too, below.)
set(qx_optimised "$<OR:$<NOT:$<CONFIG:Debug>>,$<BOOL:${QX_SANITIZE}>>")
target_compile_options(qx_cxx_settings INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,${qx_optimised}>:-Wno-restrict -Wno-maybe-uninitialized>)
# The sanitizers check code as it runs, and unoptimised code runs longest. Their debug builds use
# -Og (-O1 for ThreadSanitizer, which checks every memory access) with line tables only (-g1:
# every report keeps its files and lines): the tests ran in 63 % (38 %) of the time they took at
# -O0 -g, for about the same compile time (a seventh more for ThreadSanitizer).
if(QX_SANITIZE STREQUAL "address")
  target_compile_options(qx_cxx_settings INTERFACE -fsanitize=address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer
                         $<$<CONFIG:Debug>:-Og -g1>)
  target_link_options(qx_cxx_settings INTERFACE -fsanitize=address,undefined)
elseif(QX_SANITIZE STREQUAL "thread")
  # -Wno-tsan: GCC warns that ThreadSanitizer does not model the fences Asio uses.
  target_compile_options(qx_cxx_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer
                         -Wno-tsan $<$<CONFIG:Debug>:-O1 -g1>)
  target_link_options(qx_cxx_settings INTERFACE -fsanitize=thread)
elseif(NOT QX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QX_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(QX_FUZZ)
  target_compile_options(qx_cxx_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(qx_cxx_settings INTERFACE -fsanitize=address,undefined)
endif()

# qx_precompiled_headers(): the target qx_pch, whose precompiled header every library reuses:
# the standard and third-party headers that most files include (the JSON library alone takes
# two seconds to read). GCC uses it only where the compile options and the macros it reads
# match, so it is built with the settings every library has (-Winvalid-pch tells otherwise).
# A file that forgets one of these includes still compiles with it, which is why CI builds
# without.
function(qx_precompiled_headers)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/qx_pch.cc CONTENT "")
  add_library(qx_pch STATIC ${CMAKE_BINARY_DIR}/qx_pch.cc)
  target_link_libraries(qx_pch PRIVATE qx_cxx_settings fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_options(qx_cxx_settings INTERFACE -Winvalid-pch)
  target_precompile_headers(qx_pch PRIVATE <nlohmann/json.hpp> <fmt/format.h> <tl/expected.hpp>
                            <chrono> <filesystem> <functional> <map> <memory> <optional> <string>
                            <variant> <vector>)
endfunction()

# qx_program_allocator(<program>): mimalloc takes malloc over for the whole program in optimised
# builds without sanitizers (event data builds many small maps; it wins on event reads and JSON
# parsing). Sanitizer and debug builds keep the C library's allocator. Not for qx-notify, which
# builds little and only grew in memory with it.
function(qx_program_allocator target)
  if(NOT QX_MIMALLOC OR NOT QX_SANITIZE STREQUAL "" OR QX_FUZZ
     OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    return()
  endif()
  find_package(mimalloc 2.0 CONFIG QUIET)
  if(NOT mimalloc_FOUND)
    message(STATUS "mimalloc not found: ${target} keeps the C library's allocator")
    return()
  endif()
  # No symbol of the program names mimalloc, yet it must stay a needed library of the program
  # (ahead of the C library) for its malloc to be the one every library resolves to.
  target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" mimalloc
                        "-Wl,--pop-state")
endfunction()

# The layering table (cmake/layering.txt): for each library folder, the folders it may use.
# QX_LAYER_<folder with "_" for "/"> holds that folder's list.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/layering.txt qx_layering_lines)
foreach(line IN LISTS qx_layering_lines)
  if(line MATCHES "^([a-z_/]+):([^#]*)")
    string(REPLACE "/" "_" id "${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" folders)
    separate_arguments(folders UNIX_COMMAND "${folders}")
    set(QX_LAYER_${id} "${folders}")
    list(APPEND QX_LAYERED_TARGETS qx_${id})
  endif()
endforeach()

# qx_library(<name> [NO_PCH] [SUBDIRS <folders>...] [EXCLUDE <files>...] [DEPS <targets>...]
#            [PRIVATE_DEPS <targets>...] [DEFINES <definitions>...]): the library of the current
# folder, of every .cc file in it but main.cc and EXCLUDE (not its subfolders unless listed in
# SUBDIRS). It links publicly the libraries of the folders the layering table allows it, and
# DEPS (other targets: third-party ones, or a second target of a folder it may use); another
# folder's library among DEPS is an error, so that the table alone says the layering. NO_PCH:
# its files go without the precompiled header (for libraries whose files do not use JSON:
# loading the header costs them more than it saves). QX_UNITY_LIBRARIES merges its files as a
# unity build does.
function(qx_library name)
  cmake_parse_arguments(ARG "NO_PCH" "" "DEPS;PRIVATE_DEPS;SUBDIRS;EXCLUDE;DEFINES" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" id "${folder}")
  if(NOT DEFINED QX_LAYER_${id})
    message(FATAL_ERROR "${folder} has no line in cmake/layering.txt")
  endif()
  if(NOT name STREQUAL "qx_${id}")
    message(FATAL_ERROR "the library of ${folder} is named qx_${id}, not ${name}")
  endif()
  set(layers "")
  foreach(used IN LISTS QX_LAYER_${id})
    string(REPLACE "/" "_" used "${used}")
    list(APPEND layers qx_${used})
  endforeach()
  foreach(dep IN LISTS ARG_DEPS ARG_PRIVATE_DEPS)
    if(dep IN_LIST QX_LAYERED_TARGETS)
      message(FATAL_ERROR "${name} links ${dep} through cmake/layering.txt, not DEPS")
    endif()
  endforeach()
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cc)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  list(FILTER sources EXCLUDE REGEX "/main\\.cc$")  # a main.cc is a program's, not the library's
  foreach(file ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC qx_cxx_settings ${layers} ${ARG_DEPS}
                          PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_definitions(${name} PUBLIC ${ARG_DEFINES})
    if(QX_PCH AND NOT ARG_NO_PCH)
      target_precompile_headers(${name} REUSE_FROM qx_pch)
    endif()
    if(QX_UNITY_LIBRARIES)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE qx_cxx_settings ${layers} ${ARG_DEPS}
                          ${ARG_PRIVATE_DEPS})
    target_compile_definitions(${name} INTERFACE ${ARG_DEFINES})
  endif()
endfunction()

# qx_test(<name> [DEPS <targets>...]): one test executable of every *_test.cc in the current
# folder and its subfolders.
function(qx_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE qx_test_support ${ARG_DEPS} GTest::gtest GTest::gmock
                        GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# qx_bench(<name> <source> [DEPS <targets>...])
function(qx_bench name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE qx_cxx_settings ${ARG_DEPS} benchmark::benchmark
                        benchmark::benchmark_main)
endfunction()

# qx_webui_table(<target> <folder>): a library defining qx::server::embedded_assets() with
# every file under <folder> (none when <folder> is empty), regenerated when a file changes.
function(qx_webui_table target folder)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cc)
  set(files "")
  if(NOT folder STREQUAL "")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS "${folder}/*")
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} "-DDIR=${folder}" "-DOUT=${out}" -P
            ${PROJECT_SOURCE_DIR}/cmake/embed_webui.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_webui.cmake
    COMMENT "Embedding the web UI of '${folder}'"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC qx_server)
endfunction()
