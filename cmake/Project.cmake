# Build-wide settings and the two helpers every folder uses: kv_library() and kv_test().

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

option(KV_BUILD_TESTS "Build the unit tests" ON)
option(KV_BUILD_BENCH "Build the benchmarks (never run by the tests)" ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
endif()

# Python runs the generators of the build and most end-to-end tests: Debian's python3 where it is
# installed (scripts/install-deps.sh installs it with the modules the scripts use, Pillow and
# numpy), as the scripts' kv_python_direct picks it (scripts/lib/usage.sh). Another python3 first on
# PATH may lack those modules and cost more at each of the thousands of starts of a test run: one
# whose site-packages run code at start-up took 75 ms of CPU for `python3 -c pass`, Debian's 25.
# Without it, where python3 on PATH is a version manager's shim (pyenv's is a shell script that
# runs pyenv itself first: about a second of CPU before every interpreter start), the build and the
# tests use the interpreter the shim picks, named directly: sys.executable of the one python3 finds.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter itself (not a shim)")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
  OUTPUT_VARIABLE kv_python3 OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE kv_python3_status)
if(kv_python3_status EQUAL 0 AND IS_ABSOLUTE "${kv_python3}" AND NOT kv_python3 STREQUAL Python3_EXECUTABLE)
  set(Python3_EXECUTABLE ${kv_python3} CACHE FILEPATH "The Python interpreter itself (not a shim)" FORCE)
  unset(Python3_EXECUTABLE)
  unset(_Python3_EXECUTABLE CACHE)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
# The one name every folder uses for it (KV_PYTHON3); Python3_EXECUTABLE is the same path.
set(KV_PYTHON3 ${Python3_EXECUTABLE} CACHE INTERNAL "")

# The optimisation and debug levels of the stock build types, where the cache still holds CMake's
# own defaults (a value given on the command line stays):
# - Debug: -g1, line tables and function names but no variables' locations: backtraces, sanitizer
#   reports and `nm -l` name every source line as with -g, and every compile takes about a seventh
#   less CPU (four unity sources: 72 CPU-s against 84). -DCMAKE_CXX_FLAGS_DEBUG=-g2 for a debugger.
# - Release: -O2, as distributions build: about a fifth less CPU than CMake's -O3 (seven sources:
#   39 against 48), and the programs' goals hold (docs/performance.md).
foreach(lang C CXX)
  if(CMAKE_${lang}_FLAGS_DEBUG STREQUAL "-g")
    set(CMAKE_${lang}_FLAGS_DEBUG "-g1" CACHE STRING "Flags used by the compiler during debug builds." FORCE)
  endif()
  if(CMAKE_${lang}_FLAGS_RELEASE STREQUAL "-O3 -DNDEBUG")
    set(CMAKE_${lang}_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags used by the compiler during release builds."
        FORCE)
  endif()
endforeach()

find_program(CCACHE_PROGRAM ccache)
set(kv_launcher "")
if(CCACHE_PROGRAM)
  set(kv_launcher ${CCACHE_PROGRAM})
endif()
# gcc compiles with its own heap on transparent huge pages (cmake/compiler_huge_pages.c, preloaded
# into the compiler's processes): nearly a third less CPU for the same objects (24 Debug unity sources, 8
# at a time: 85 CPU-s against 119-123; 40 Release sources: 83-89 against 124-129).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(kv_huge_pages ${PROJECT_BINARY_DIR}/kv_compiler_huge_pages.so)
  set(source ${PROJECT_SOURCE_DIR}/cmake/compiler_huge_pages.c)
  set(status 0)
  if(NOT EXISTS ${kv_huge_pages} OR ${source} IS_NEWER_THAN ${kv_huge_pages})
    execute_process(COMMAND ${CMAKE_C_COMPILER} -O2 -shared -fPIC -o ${kv_huge_pages} ${source} -ldl
      RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(status EQUAL 0)
    set(kv_launcher env LD_PRELOAD=${kv_huge_pages} ${kv_launcher})
  endif()
endif()
if(kv_launcher)
  set(CMAKE_C_COMPILER_LAUNCHER ${kv_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${kv_launcher})
endif()

add_compile_options(-Wall -Wextra)
# Optimised builds put each function and each data object in a section of its own, so that a
# program's link can leave out what nothing of it reaches (kv_static_third_party()).
add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-ffunction-sections;-fdata-sections>")
# A shared library that nothing of a program uses is not recorded as needed, so it is never loaded
# at start-up.
add_link_options(LINKER:--as-needed)
# Builds that are not shipped link with lld where it is installed (scripts/install-deps.sh installs
# it): a Debug test or benchmark executable carries tens of megabytes of debug information, which
# GNU ld takes about three times as long to write. Release programs keep the system's linker, the
# one their start-up figures and hot-function layout (kv_hot_functions_first) were made with.
# lld links on one thread: a build links many executables at once, and lld's threads (one a core
# by default) then mostly wait on each other. Eight Debug test executables, 8 links at a time: 13.1
# to 13.7 CPU-s against 16.0 to 17.4, and sooner; one at a time, 7.2 against 9.8 in the same wall
# time.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  find_program(KV_LLD ld.lld)
  if(KV_LLD)
    add_link_options(-fuse-ld=lld LINKER:--threads=1)
  endif()
endif()
# Static libraries are thin archives that llvm-ar writes with their symbol table in one run: an
# archive names its objects instead of holding copies of them, and no ranlib runs after it. GNU ar
# and ranlib load every linker plug-in installed (LLVM's among them) at each run, about 0.15 CPU-s
# apiece; a build from the compiler cache spent two thirds of its CPU time in them. The archives
# are the build's own: the programs link the same objects in the same order.
find_program(KV_LLVM_AR NAMES llvm-ar llvm-ar-14)
if(KV_LLVM_AR)
  set(CMAKE_AR "${KV_LLVM_AR}")
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_FINISH "")
  endforeach()
endif()
# Executables of the builds that are not shipped are linked at a fixed address (-no-pie): a Debug
# tool carries some 60,000 relative relocations that every start applies first, about a third of
# the start of the tools and programs the end-to-end tests run thousands of times.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
endif()
# clang checks every access to a member annotated with the mutex it needs, and every call of a
# function that needs one held (platform/base/thread_annotations.h); a finding stops the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()
# GCC 12 reports -Wrestrict for string concatenations of the standard library at -O2 (a known
# false positive of that release); the warning finds nothing real in this code base.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()

# Sanitizer build types: -DCMAKE_BUILD_TYPE=asan (address + undefined) or tsan (thread). Undefined
# behaviour aborts at its first report, as an address error does, so a test or fuzz run that meets
# it fails instead of printing a line and passing (KV_UNDEFINED_BEHAVIOUR_IS_FATAL tells tests so).
set(CMAKE_CXX_FLAGS_ASAN
    "-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -DKV_UNDEFINED_BEHAVIOUR_IS_FATAL"
    CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_ASAN "${CMAKE_CXX_FLAGS_ASAN}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_ASAN "-fsanitize=address,undefined -fno-sanitize-recover=undefined" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_TSAN "-O1 -g -fno-omit-frame-pointer -fsanitize=thread" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_TSAN "${CMAKE_CXX_FLAGS_TSAN}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)

# The fuzz build: -DKV_FUZZ=ON with clang instruments the whole tree for libFuzzer's coverage, with
# the address and undefined-behaviour sanitizers (the first report of either stops the run), and
# builds every kv_fuzz_target() besides the usual targets (with KV_SYNTAX_ONLY, below, the targets
# the fuzz targets do not link are only checked). scripts/fuzz-common.sh configures it.
option(KV_FUZZ "Build the libFuzzer targets; the whole tree is instrumented (clang only)" OFF)
if(KV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KV_FUZZ=ON needs clang (-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # Line tables are all a sanitizer report needs, and build much faster than full debug info.
  # Unoptimised (-O0 after the asan type's -O1): the instrumented objects compile in about half
  # the CPU time, and the runs that use them are short (CI's check is a few thousand inputs a
  # target); the sanitizers find the same faults, each input just runs slower.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -gline-tables-only -O0)
  add_link_options(-fsanitize=address,undefined)
endif()

# KV_SYNTAX_ONLY: every target that no fuzz target links (all of them when KV_FUZZ is off: the
# tests, the benchmarks, the tools and programs) is only checked, with the compiler's -fsyntax-only:
# each source meets the same diagnostics as in a real compile (clang's thread-safety analysis, the
# warnings made errors, errors of that compiler alone), but no code is generated and nothing linked
# (cmake/syntax_only_launcher.sh, which remembers each check that passed, keyed by compiler,
# arguments and the files the check read, for this and any other checkout that makes it again).
# The fuzz targets and what they link are built as usual. Generated sources and headers are made
# as in any build. scripts/test.sh's clang stage checks the tree so.
option(KV_SYNTAX_ONLY "Only check (-fsyntax-only) the targets that no fuzz target links" OFF)
# Targets such a build compiles and links as usual besides the fuzz targets, with what they link:
# scripts/test.sh's sanitizers stage runs the AddressSanitizer tests it names from the fuzz build,
# whose objects are instrumented with the address and undefined-behaviour sanitizers already.
set(KV_SYNTAX_ONLY_BUILT "" CACHE STRING "Targets a KV_SYNTAX_ONLY build compiles and links as usual")
if(KV_SYNTAX_ONLY)
  # Nothing runs what such a build makes: the tests are listed when ctest starts, not after linking.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# Unity builds: each target's sources are compiled as one, so the headers they share are parsed
# once per target instead of once per file, a quarter to a fifth of the CPU time. In the builds that
# are not shipped (Debug, the sanitizer types and the fuzz build, whose clang check of the whole tree
# takes about half the CPU time so, docs/performance.md): Release compiles the libraries and
# programs file by file (each test executable stays one unity source, kv_test()), so a source of
# theirs that does not include what it uses still fails to compile. Release stays file by
# file for its functions too: built from unity sources, Pushmend lost 28 functions of its
# hot-function list (each source's static initialiser, template copies inlined), and a program
# links from a library archive only the objects it reaches: one object a library brings every
# source's globals and initialisers with it (a unity Release Pushmend started with 3 MB more and
# more CPU: a plain push 8.6 MB and 60 ms against 5.0 and 20, scripts/hostile-images.sh). The unity sources
# are the project's own (kv_unity_sources()), not CMake's: CMake's name each file by its absolute path, so
# the same sources in another checkout are a different text and ccache's direct mode never finds
# what the first checkout compiled. The sources of a target share one translation unit: their own
# helpers (in an unnamed namespace) need names no other source of the target uses, and a library
# source has no `using namespace` at file scope, which would hold for every source after it
# (tests/layering/check_unity_sources.py checks both, over <build>/unity_sources.tsv).
# A class a source defines for its own use may have a member of a type from an unnamed namespace;
# gcc warns about that as if the source were a header once it is included in a unity source.
set(KV_UNITY_WARNINGS "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  set(KV_UNITY ON)
  add_compile_options(${KV_UNITY_WARNINGS})
else()
  set(KV_UNITY OFF)
endif()

# The layers, lowest first (docs/architecture.md, Layering). A folder's code and libraries may use
# its own layer and the layers below, never one above, and no two folders may use each other, even
# through others (tests/layering checks both, over includes and library links). Programs, tools and
# benchmarks sit on top.
set(KV_LAYERS
  "platform"
  "registry"
  "foundation"
  "support"
  "crashreporting perfmarkers analytics rezadivuzizu localisation session networking tessel graphqlmodel apimodels"
  "notificationservice liveactivity widgetsupport share"
  "programs tools bench")

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# kv_pkg_modules(<prefix> <module>...)
# The imported target PkgConfig::<prefix> of the modules' compile and link flags as pkg-config
# gives them (its include folders as the target's own, so they are system headers to its users),
# and <prefix>_INCLUDE_DIRS. pkg-config runs twice for a set of modules (its --cflags and its
# --libs), once a build folder: the answers are kept in the cache for every later configure and
# every other prefix of the same set. CMake's pkg_check_modules() starts pkg-config some eighteen
# times a call, 644 starts of a configure that took 14 CPU-s alone and about 47 when the eight
# slots of scripts/mutate-check.sh configured at once.
function(kv_pkg_modules prefix)
  string(MAKE_C_IDENTIFIER "KV_PKG_${ARGN}" key)
  if(NOT DEFINED ${key}_LIBS)
    foreach(what cflags libs)
      execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --print-errors --${what} ${ARGN}
        OUTPUT_VARIABLE out ERROR_VARIABLE error RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT status EQUAL 0)
        string(STRIP "${error}" error)
        message(FATAL_ERROR "pkg-config cannot find ${ARGN}: ${error}")
      endif()
      string(TOUPPER ${what} upper)
      set(${key}_${upper} "${out}" CACHE INTERNAL "pkg-config --${what} ${ARGN}")
    endforeach()
  endif()
  separate_arguments(cflags UNIX_COMMAND "${${key}_CFLAGS}")
  separate_arguments(libs UNIX_COMMAND "${${key}_LIBS}")
  set(includes "")
  set(options "")
  foreach(flag IN LISTS cflags)
    if(flag MATCHES "^-I(.+)")
      list(APPEND includes ${CMAKE_MATCH_1})
    else()
      list(APPEND options ${flag})
    endif()
  endforeach()
  set(folders "")
  set(names "")
  set(link_options "")
  foreach(flag IN LISTS libs)
    if(flag MATCHES "^-L(.+)")
      list(APPEND folders ${CMAKE_MATCH_1})
    elseif(flag MATCHES "^-l(.+)")
      list(APPEND names ${CMAKE_MATCH_1})
    else()
      list(APPEND link_options ${flag})
    endif()
  endforeach()
  if(NOT TARGET PkgConfig::${prefix})
    add_library(PkgConfig::${prefix} INTERFACE IMPORTED)
    set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${includes}"
      INTERFACE_COMPILE_OPTIONS "${options}" INTERFACE_LINK_DIRECTORIES "${folders}"
      INTERFACE_LINK_LIBRARIES "${names}" INTERFACE_LINK_OPTIONS "${link_options}")
  endif()
  set(${prefix}_INCLUDE_DIRS "${includes}" PARENT_SCOPE)
  set(${prefix}_FOUND TRUE PARENT_SCOPE)
endfunction()

# kv_third_party(<out-var> <imported target> <archive names...>)
# What a library links for a third-party dependency: the imported (shared) target, or, in an
# executable whose KV_STATIC_THIRD_PARTY property is on, the named static archives (lib<name>.a)
# instead. Loading and relocating shared libraries is a large part of a short-lived program's
# start-up, so a program that starts once per event links them in. The choice is made per linked
# executable: tests and tools keep the shared libraries. Without all the archives the shared
# target stays in use everywhere.
function(kv_third_party out target)
  set(archives "")
  foreach(name IN LISTS ARGN)
    find_library(KV_STATIC_ARCHIVE_${name} NAMES lib${name}.a)
    if(NOT KV_STATIC_ARCHIVE_${name})
      set(${out} ${target} PARENT_SCOPE)
      return()
    endif()
    list(APPEND archives ${KV_STATIC_ARCHIVE_${name}})
  endforeach()
  set(on "$<BOOL:$<TARGET_PROPERTY:KV_STATIC_THIRD_PARTY>>")
  set(choice "$<$<NOT:${on}>:${target}>")
  foreach(archive IN LISTS archives)
    list(APPEND choice "$<${on}:${archive}>")
  endforeach()
  set(${out} ${choice} PARENT_SCOPE)
endfunction()

# kv_static_third_party(<executable>)
# Links the executable's third-party dependencies that kv_third_party() offers as archives
# statically, and the C++ runtime with them (not in the sanitizer build types, whose runtimes
# expect the shared one).
option(KV_STATIC_THIRD_PARTY "Link the programs' third-party libraries statically" ON)
function(kv_static_third_party target)
  string(TOLOWER "${CMAKE_BUILD_TYPE}" type)
  if(NOT KV_STATIC_THIRD_PARTY OR type STREQUAL "asan" OR type STREQUAL "tsan")
    return()
  endif()
  set_target_properties(${target} PROPERTIES KV_STATIC_THIRD_PARTY ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  # Its relative relocations packed (DT_RELR) where linker and loader know the form: the loader
  # applies them from a compact bitmap instead of one 24-byte entry each, and the image stays
  # position-independent (address randomisation kept). A static-pie link is no option: the
  # libraries opened on first use (libcurl, the codecs, glog, libplist) need the dynamic loader.
  # Only what the program reaches is linked: less code and fewer relocated tables to map and
  # fault in on each start (the registry's exports stay: the dynamic list keeps them).
  target_link_options(${target} PRIVATE LINKER:--gc-sections)
  # (lld 14, the linker of the builds that are not shipped, does not know the packed form.)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" KV_LINKER_PACKS_RELATIVE_RELOCS)
  if(KV_LINKER_PACKS_RELATIVE_RELOCS AND NOT KV_LLD)
    target_link_options(${target} PRIVATE LINKER:-z,pack-relative-relocs)
  endif()
endfunction()

# kv_hot_functions_first(<executable> <list file>)
# Lays the functions the list names (one symbol a line, "#" comments) out together before the rest
# of the executable's code, in the list's order: a short-lived program whose start-up runs a few
# hundred functions scattered over megabytes of code otherwise faults in (and keeps resident) a
# 64 KB window around almost every one. A linker script that adds one output section before .text
# (the default script stays in force); it places what -ffunction-sections put in sections of their
# own (the optimised builds, and the C++ runtime's archive), and names that match nothing are
# ignored. The list holds base names: each name's section comes with those of the copies the
# compiler made of the function (".text.<name>.constprop.0", ".isra.0", ...), whatever compiler
# builds. Only in Release builds, the build type the list is made from (a Release build by the
# list's compiler runs the test pushmend_hot_functions_exist, which fails when a name of the list
# is no longer in the program).
function(kv_hot_functions_first target list)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} names REGEX "^[A-Za-z0-9_.$]+$")
  set(script "/* Generated from ${list} by kv_hot_functions_first() (cmake/Project.cmake). */\n")
  string(APPEND script "SECTIONS\n{\n  .text.hot_path :\n  {\n")
  foreach(name IN LISTS names)
    string(APPEND script "    *(.text.${name} .text.${name}.*)\n")
  endforeach()
  string(APPEND script "  }\n}\nINSERT BEFORE .text;\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}-hot-functions.ld)
  file(CONFIGURE OUTPUT ${out} CONTENT "${script}" @ONLY)
  target_link_options(${target} PRIVATE "LINKER:-T,${out}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${out})
endfunction()

# kv_bundle_info_plist(<source> <destination>)
# Puts a bundle's Info.plist in place as a binary property list, the form a built bundle carries
# (the source stays XML for people to edit). A program reads it at every start with the binary
# reader, so a run that meets no XML list never opens the XML library. Done at configure time;
# an edit of the source configures again.
# Uses the interpreter registry/CMakeLists.txt finds (KV_PYTHON3), a layer below the programs.
function(kv_bundle_info_plist source destination)
  get_filename_component(dir ${destination} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(
    COMMAND ${KV_PYTHON3} -c
            "import plistlib, sys; d = plistlib.load(open(sys.argv[1], 'rb')); plistlib.dump(d, open(sys.argv[2], 'wb'), fmt=plistlib.FMT_BINARY)"
            ${source} ${destination}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${source}: not a property list")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

# kv_library(<name> [DEPS <targets...>] [SOURCES <extra files...>])
# One static library made of the *.cpp files of the calling folder (not its sub-folders, which are
# libraries of their own). Headers are included by their path from the repository root.
function(kv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# kv_project_targets(<out-var>)
# Every target defined in the project's own folders (the source root and all folders added below
# it), folder by folder from the root down.
function(kv_project_targets out)
  set(all "")
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# kv_write_library_graph(<file>)
# Writes one line "<library folder> <dependency folder>" per link of a library defined in this
# project to another such library (folders relative to the source root), for tests/layering.
function(kv_write_library_graph file)
  set(lines "")
  kv_project_targets(targets)
  foreach(target IN LISTS targets)
    # An INTERFACE library (platform_core, platform_cli) links through its interface alone.
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${target} LINK_LIBRARIES)
    endif()
    if(NOT deps)
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH from ${PROJECT_SOURCE_DIR} ${dir})
    foreach(dep IN LISTS deps)
      if(TARGET ${dep})
        get_target_property(imported ${dep} IMPORTED)
        if(NOT imported)
          get_target_property(dep_dir ${dep} SOURCE_DIR)
          file(RELATIVE_PATH to ${PROJECT_SOURCE_DIR} ${dep_dir})
          string(APPEND lines "${from}\t${target}\t${to}\t${dep}\n")
        endif()
      endif()
    endforeach()
  endforeach()
  file(WRITE ${file}.tmp "${lines}")
  file(COPY_FILE ${file}.tmp ${file} ONLY_IF_DIFFERENT)
endfunction()

# kv_write_target_objects(<file>)
# Writes one line "<target> <folder> <object files...>" (tab-separated, folder relative to the
# source root) per library and executable of the project's own code (tests and benchmarks left
# out), for tests/layering's check of the file calls the code links.
function(kv_write_target_objects file)
  set(content "")
  kv_project_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    if(folder MATCHES "^(tests|bench)(/|$)")
      continue()
    endif()
    string(APPEND content "${target}\t${folder}\t$<JOIN:$<TARGET_OBJECTS:${target}>,\t>\n")
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
endfunction()

# kv_test(<name> [LIBS <targets...>])
# One GoogleTest executable made of the *_test.cpp files of the calling folder, compiled as one
# source (a unity build, in Release too): GoogleTest's and GoogleMock's headers, and the project
# headers the files share, are parsed once per executable instead of once per file, a fifth of the
# CPU time of compiling the files one by one. The files of one test folder therefore share one
# translation unit: a file's own helpers (in an unnamed namespace) need names no other file of the
# folder uses.
# Each test's time limit (300 s) only catches a hang: no test is timed, and on a machine that other
# work shares (CI, scripts/stress-tests.sh) a test that takes a second may take a hundred times as long.
# In a KV_SYNTAX_ONLY build by clang, GoogleTest's and GoogleMock's headers are parsed once, not
# once per test file: every kv_test() executable reuses their precompiled form, made with the
# tests' own flags for the executable kv_test_headers (a main of gtest_main and nothing else).
# Parsing them is most of the check of a small test file (some 4 of 5 CPU seconds). Builds that
# generate code keep parsing them: ccache does not cache a compile that reads a precompiled header
# (without sloppiness settings), and gcc's precompiled form of these headers (130 MB) costs as
# much to load as it saves.
function(kv_test name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES KV_UNITY ON)
  target_compile_options(${name} PRIVATE ${KV_UNITY_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(KV_SYNTAX_ONLY AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    if(NOT TARGET kv_test_headers)
      set(source ${PROJECT_BINARY_DIR}/generated/kv_test_headers.cpp)
      file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled test headers are made beside this file.\n")
      add_executable(kv_test_headers ${source})
      target_link_libraries(kv_test_headers PRIVATE GTest::gmock GTest::gtest_main Threads::Threads)
      target_precompile_headers(kv_test_headers PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${name} REUSE_FROM kv_test_headers)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS alone)
  kv_test_whole(${name})
endfunction()

# kv_test_paths(<test executable> <NAME>=<path>...)
# Paths the executable's sources name by macro (NAME: a folder of fixtures, a tool to start), kept
# out of its unity source's compile command: NAME stands for kvTestPath("NAME") (tests/test_paths.h,
# included first), defined in a small source of its own, <executable>_paths.cpp in its build folder,
# which holds the paths. The unity source is then compiled with the same command in every checkout,
# and the compiler cache finds what another checkout compiled (scripts/mutate-check.sh's scratch
# copies: before, each rebuilt the image tests' unity source, 11 CPU-s, for its first image fault).
function(kv_test_paths target)
  set(cases "")
  foreach(pair IN LISTS ARGN)
    string(FIND "${pair}" "=" at)
    string(SUBSTRING "${pair}" 0 ${at} name)
    math(EXPR from "${at} + 1")
    string(SUBSTRING "${pair}" ${from} -1 path)
    target_compile_definitions(${target} PRIVATE "${name}=kvTestPath(\"${name}\")")
    string(APPEND cases "  if (std::strcmp(name, \"${name}\") == 0) return \"${path}\";\n")
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp)
  file(GENERATE OUTPUT ${source} CONTENT
    "// The paths kv_test_paths() gives ${target} (cmake/Project.cmake).\n#include <cstring>\n\n#include \"tests/test_paths.h\"\n\nconst char* kvTestPath(const char* name) {\n${cases}  return \"\";\n}\n")
  set_source_files_properties(${source} PROPERTIES GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${source})
  target_compile_options(${target} PRIVATE -include tests/test_paths.h)
endfunction()

# kv_test_whole(<test executable>)
# ctest runs each discovered test in a process of its own (label "alone"); this adds one more
# entry, <name>.whole (label "whole"), that runs every test of the executable in one process, in
# order, so that tests leaning on state an earlier test left behind (counters, singletons, queued
# work) fail here. scripts/test.sh runs the whole entries only (ctest -LE alone): each test once,
# in the run that also finds leaked state; the entries of single tests are for running one by name.
function(kv_test_whole name)
  add_test(NAME ${name}.whole COMMAND ${name})
  set_tests_properties(${name}.whole PROPERTIES TIMEOUT 600 LABELS whole)
endfunction()

# add_test(NAME <name> COMMAND <command> [<arg>...] ...)
# Every test entry of the project's folders (this form; the entries of single tests that
# gtest_discover_tests() lists are ctest's own) runs under cmake/test_cpu_launcher.sh, which runs
# the command as it stands, and when KV_TEST_CPU_LOG names a file records the CPU time the test and
# the processes it waited for took: scripts/test.sh prints each entry's and the ten costliest. A
# command that names an executable target is that target's file, as add_test() makes it.
function(add_test)
  set(args ${ARGV})
  list(FIND args COMMAND at)
  if(NOT ARGV0 STREQUAL "NAME" OR at LESS 0)
    _add_test(${ARGV})
    return()
  endif()
  math(EXPR command_at "${at} + 1")
  list(GET args ${command_at} command)
  if(TARGET ${command})
    get_target_property(type ${command} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(REMOVE_AT args ${command_at})
      list(INSERT args ${command_at} "$<TARGET_FILE:${command}>")
    endif()
  endif()
  list(INSERT args ${command_at} ${PROJECT_SOURCE_DIR}/cmake/test_cpu_launcher.sh ${ARGV1} --)
  _add_test(${args})
  foreach(pair IN LISTS KV_LONG_TESTS)
    if(pair MATCHES "^${ARGV1}=(.*)$")
      set_tests_properties(${ARGV1} PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endfunction()

# The entries that take longest, with their wall seconds in a cold CI run's tests stage (four side
# by side on a loaded machine). ctest starts the entries of a run in order of cost, which it takes
# from its times of an earlier run in the same build folder, else from this: without it a fresh
# clone starts them in the order of their numbers, and an entry of a minute that starts late runs
# alone at the stage's end while the other cores idle.
set(KV_LONG_TESTS
  every_script_checks_its_arguments_first=60 every_program_tool_and_script_keeps_the_usage_promise=40
  platform_images_heif_memory_tests.whole=39 kvsession_familyid_tool=31 glancewell_render=29
  platform_urlsession_tests.whole=27 widgetkit_tool=26 usage_refuses_words_no_command_takes_widgetkit=23
  sharewell_end_to_end=22 widgetkit_text_tool=22 platform_images_tests.whole=22
  every_file_reading_command_refuses_what_is_no_file=19 pushmend_product_routes=19
  concurrent_writers_keep_every_stored_key=18 pictures_are_refused_in_one_shape=17 pushmend_end_to_end=17
  widgetkit_params_tool=17 direct_file_calls_are_listed=15)

# kv_fuzz_target(<name> [MAIN <file>] [SOURCES <files...>] [LIBS <targets...>] [DEFINITIONS <defs...>]
#                [MAX_LEN <bytes>] [RSS_LIMIT_MB <mb>])
# One libFuzzer executable made of <name>.cpp (or MAIN, one source several targets share, told
# apart by DEFINITIONS) of the calling folder and SOURCES, linked with LIBS; built only when KV_FUZZ is on. Its seed corpus is the folder corpus/<name>/ beside it (checked in,
# never written to). MAX_LEN (default 4096) and RSS_LIMIT_MB (default 2048) are the limits the runs
# use. Every target is listed in <build>/fuzz_targets.tsv (kv_write_fuzz_targets) and is a
# dependency of the target fuzz_targets.
function(kv_fuzz_target name)
  cmake_parse_arguments(ARG "" "MAX_LEN;RSS_LIMIT_MB;MAIN" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  if(NOT KV_FUZZ)
    return()
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  if(NOT ARG_RSS_LIMIT_MB)
    set(ARG_RSS_LIMIT_MB 2048)
  endif()
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name}: no seed corpus in ${corpus}")
  endif()
  if(NOT ARG_MAIN)
    set(ARG_MAIN ${name}.cpp)
  endif()
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_MAIN} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${name})
  set_property(GLOBAL APPEND PROPERTY KV_FUZZ_TARGET_NAMES ${name})
  set_property(GLOBAL APPEND PROPERTY KV_FUZZ_TARGET_ROWS
               "${name}\t$<TARGET_FILE:${name}>\t${corpus}\t${ARG_MAX_LEN}\t${ARG_RSS_LIMIT_MB}")
endfunction()

# kv_write_fuzz_targets(<file>)
# Writes one line "<name> <executable> <seed corpus> <max_len> <rss_limit_mb>" (tab-separated) per
# kv_fuzz_target(), for the scripts that run them; an empty file when KV_FUZZ is off.
function(kv_write_fuzz_targets file)
  get_property(rows GLOBAL PROPERTY KV_FUZZ_TARGET_ROWS)
  set(content "")
  foreach(row IN LISTS rows)
    string(APPEND content "${row}\n")
  endforeach()
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
endfunction()

# kv_linked_targets(<out> <target>...)
# The project's targets (imported ones left out) that the targets named link, directly or through
# others, the named ones included.
function(kv_linked_targets out)
  set(pending ${ARGN})
  set(linked "")
  while(pending)
    list(POP_FRONT pending target)
    if(target IN_LIST linked)
      continue()
    endif()
    list(APPEND linked ${target})
    # An interface library (platform_core) names what it stands for only in its interface.
    set(deps "")
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(named ${target} ${property})
      if(named)
        list(APPEND deps ${named})
      endif()
    endforeach()
    foreach(dep IN LISTS deps)
      # A library linked from another folder comes wrapped in "::@(folder)" markers.
      string(REGEX REPLACE "^::@\\(.*\\)$" "" dep "${dep}")
      if(dep AND TARGET ${dep})
        get_target_property(aliased ${dep} ALIASED_TARGET)
        if(aliased)
          set(dep ${aliased})
        endif()
        get_target_property(imported ${dep} IMPORTED)
        if(NOT imported)
          list(APPEND pending ${dep})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${linked} PARENT_SCOPE)
endfunction()

# kv_check_syntax_only()
# In a KV_SYNTAX_ONLY build, puts cmake/syntax_only_launcher.sh before the compile and link
# commands of every target of the project outside the fuzz targets, those KV_SYNTAX_ONLY_BUILT
# names, and the libraries they link, directly or through others. Called once, after every folder is added.
function(kv_check_syntax_only)
  if(NOT KV_SYNTAX_ONLY)
    return()
  endif()
  get_property(pending GLOBAL PROPERTY KV_FUZZ_TARGET_NAMES)
  foreach(target IN LISTS KV_SYNTAX_ONLY_BUILT)
    if(NOT TARGET ${target})
      message(FATAL_ERROR "KV_SYNTAX_ONLY_BUILT: no target ${target}")
    endif()
    list(APPEND pending ${target})
  endforeach()
  kv_linked_targets(built ${pending})
  set(launcher ${PROJECT_SOURCE_DIR}/cmake/syntax_only_launcher.sh)
  kv_project_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(target IN_LIST built OR NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    set_target_properties(${target} PROPERTIES
      RULE_LAUNCH_COMPILE "${launcher} compile <OBJECT> --"
      RULE_LAUNCH_LINK "${launcher} link <TARGET> --")
  endforeach()
endfunction()

# kv_unity_sources(<list file>)
# Makes each target of the project a unity build where the build compiles so (KV_UNITY, and every
# kv_test() executable outside the fuzz build): its C++ sources are compiled as one,
# <target>_unity.cpp in the target's build folder, which includes them in their order by their
# paths relative to itself, so that the same sources in another checkout make the same text.
# Sources with compile settings of their own, and those KV_UNITY_APART names, stay apart. Writes one line
# "<target> <type> <source>..." (tab-separated, sources relative to the source root) per target
# with C++ sources, in every build, for tests/layering/check_unity_sources.py. Called once, after
# every folder is added.
# KV_UNITY_APART: sources (paths from the source root) that a unity build compiles on their own,
# each beside its target's unity source of the others: the files scripts/mutate-check.sh plants
# its faults in (the FILE of each of its `mutate` lines), so a fault's rebuild compiles that file
# alone. Every build takes them apart, so the mutation slots' builds are the gcc build's, object
# for object, and find every object in the compiler cache.
file(READ ${PROJECT_SOURCE_DIR}/scripts/mutate-check.sh kv_mutations)
string(REGEX REPLACE "\\\\\n[ \t]*" " " kv_mutations "${kv_mutations}")
string(REGEX MATCHALL "\nmutate +[^ \n]+ +[^ \n]+ +[^ \n]+\\.cpp " kv_mutations "${kv_mutations}")
set(KV_UNITY_APART "")
foreach(line IN LISTS kv_mutations)
  string(REGEX REPLACE ".* ([^ ]+\\.cpp) $" "\\1" planted "${line}")
  list(APPEND KV_UNITY_APART ${planted})
endforeach()
list(REMOVE_DUPLICATES KV_UNITY_APART)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/mutate-check.sh)
function(kv_unity_sources list_file)
  set(lines "")
  set(marked "")  # "<folder>|<source>" of each source made part of a unity source in that folder
  kv_project_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(srcs ${target} SOURCES)
    if(NOT srcs)
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(binary_dir ${target} BINARY_DIR)
    get_target_property(unity ${target} KV_UNITY)
    set(unity_file ${binary_dir}/${target}_unity.cpp)
    set(joined "")
    set(listed "")
    set(includes "")
    foreach(src IN LISTS srcs)
      if(src MATCHES "\\$<" OR NOT src MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} NORMALIZE)
      if(src STREQUAL unity_file)
        continue()
      endif()
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${src} NORMALIZE in_source)
      cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${src} NORMALIZE in_binary)
      if(in_source AND NOT in_binary)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
        string(APPEND listed "\t${rel}")
      endif()
      if(NOT KV_UNITY AND NOT unity)
        continue()
      endif()
      set(apart "")
      if(in_source AND NOT in_binary AND rel IN_LIST KV_UNITY_APART)
        set(apart ON)
      endif()
      if("${source_dir}|${src}" IN_LIST marked)
        set(properties "")
      else()
        set(properties COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                       SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY)
      endif()
      foreach(property IN LISTS properties)
        get_source_file_property(value ${src} TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(apart ON)
        endif()
      endforeach()
      if(NOT apart)
        list(APPEND joined ${src})
        file(RELATIVE_PATH rel ${binary_dir} ${src})
        string(APPEND includes "#include \"${rel}\"\n")
      endif()
    endforeach()
    if(listed)
      string(APPEND lines "${target}\t${type}${listed}\n")
    endif()
    if(joined)
      file(CONFIGURE OUTPUT ${unity_file} @ONLY
        CONTENT "// The sources of ${target}, compiled as one (kv_unity_sources(), cmake/Project.cmake).\n${includes}")
      set_source_files_properties(${joined} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
      foreach(src IN LISTS joined)
        list(APPEND marked "${source_dir}|${src}")
      endforeach()
      target_sources(${target} PRIVATE ${unity_file})
    endif()
  endforeach()
  file(WRITE ${list_file}.tmp "${lines}")
  file(COPY_FILE ${list_file}.tmp ${list_file} ONLY_IF_DIFFERENT)
endfunction()
