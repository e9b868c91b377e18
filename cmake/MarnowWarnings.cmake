# Warning flags shared by every target of the project. Call
# marnow_target_warnings(<target>) on each first-party target.
set(MARNOW_WARNING_FLAGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2 -Wcast-qual -Wundef -Wvla)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND MARNOW_WARNING_FLAGS -Wthread-safety)
endif()

function(marnow_target_warnings target)
  target_compile_options(${target} PRIVATE ${MARNOW_WARNING_FLAGS})
  if(MARNOW_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # g++ 12 at -O2 reports moves of std::variant members (the JSON values)
    # as "maybe uninitialized", and the coroutine frames of Asio's awaitable
    # (allocated and freed by its own recycling operators) as mismatched
    # new/delete, where neither is so; both stay warnings so a real one is
    # still seen in the build log.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized -Wno-error=mismatched-new-delete)
    endif()
  endif()
endfunction()
