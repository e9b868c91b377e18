# Warning flags for first-party targets. Third-party code is not warned about.
# marnow_target_warnings(<target>) on each first-party target.
set(MARNOW_WARNING_FLAGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2 -Wcast-qual -Wundef -Wvla)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND MARNOW_WARNING_FLAGS -Wthread-safety)
endif()
# Two warnings of g++ 12 at -O2 are known false positives and are off:
#  - maybe-uninitialized: every move of a std::variant member (the JSON
#    values used throughout) is reported from inside libstdc++'s variant and
#    red-black tree, where nothing is read uninitialized;
#  - mismatched-new-delete: the coroutine frames of Asio's awaitable, which
#    Asio allocates and frees with its own recycling operators, are reported
#    as freed by the wrong operator.
# They filled a first build with hundreds of lines of noise that hid what
# mattered. -Werror (MARNOW_WERROR, on in the test command and so in CI)
# still applies to every other warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND MARNOW_WARNING_FLAGS -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
endif()

function(marnow_target_warnings target)
  target_compile_options(${target} PRIVATE ${MARNOW_WARNING_FLAGS})
  if(MARNOW_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
