# Third-party libraries, all from Debian 12 packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(date REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# sd-login (libsystemd-dev): the privileged helper asks logind who is at the
# console.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(marnow_asio INTERFACE)
target_include_directories(marnow_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio picks aligned_alloc/free or operator new/delete for its recycled
# memory by whether libstdc++'s configuration is already included, so files
# that include Asio first and files that do not would pair one's allocation
# with the other's release; ASIO_HAS_STD_ALIGNED_ALLOC fixes the choice for
# every file (glibc has aligned_alloc).
target_compile_definitions(marnow_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
# Asio 1.22 turns on co_await for clang only with the coroutines TS header of
# libc++; clang 14 with libstdc++'s <coroutine> (what the sanitizer build of
# scripts/test.sh uses) supports the C++20 form that Asio uses under g++.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(marnow_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()
target_link_libraries(marnow_asio INTERFACE Threads::Threads)

# PAM (libpam0g-dev): the owner-presence check asks for the user's password
# and has the "marnowctl" service (packaging/pam.d/marnowctl) check it.
find_path(PAM_INCLUDE_DIR security/pam_appl.h REQUIRED)
find_library(PAM_LIBRARY pam REQUIRED)
add_library(marnow_pam INTERFACE)
target_include_directories(marnow_pam SYSTEM INTERFACE ${PAM_INCLUDE_DIR})
target_link_libraries(marnow_pam INTERFACE ${PAM_LIBRARY})
