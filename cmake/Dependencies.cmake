# Every third-party library comes from Debian's packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BSON REQUIRED IMPORTED_TARGET libbson-1.0)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)

# libbacktrace ships with GCC; Boost.Stacktrace uses it to resolve frames.
find_library(BACKTRACE_LIBRARY NAMES backtrace
  HINTS /usr/lib/gcc/x86_64-linux-gnu/12 /usr/lib/gcc/x86_64-linux-gnu/${CMAKE_CXX_COMPILER_VERSION})
find_path(BACKTRACE_INCLUDE_DIR NAMES backtrace.h
  HINTS /usr/lib/gcc/x86_64-linux-gnu/12/include)
if(NOT BACKTRACE_LIBRARY OR NOT BACKTRACE_INCLUDE_DIR)
  message(FATAL_ERROR "libbacktrace not found (it ships with libgcc-12-dev)")
endif()

add_library(morva_deps INTERFACE)
target_include_directories(morva_deps SYSTEM INTERFACE ${BACKTRACE_INCLUDE_DIR})
target_link_libraries(morva_deps INTERFACE
  OpenSSL::SSL OpenSSL::Crypto CURL::libcurl ZLIB::ZLIB
  nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
  PkgConfig::BSON PkgConfig::RE2 PkgConfig::UTF8PROC PkgConfig::ARCHIVE
  ${BACKTRACE_LIBRARY} ${CMAKE_DL_LIBS} Threads::Threads)
