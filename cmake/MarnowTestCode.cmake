# marnow_test_code(target): the code of a test program or of a library only
# tests link is compiled at -O1 in the optimised configurations. It is about
# half of the build and takes half the time at -O1 that it takes at -O2 (the
# templates of GoogleTest, Asio and Qt dominate it); the product code the
# tests run stays at the configuration's level. A later -O wins, so this
# overrides the -O2 of CMAKE_CXX_FLAGS_<CONFIG>.
function(marnow_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
endfunction()
