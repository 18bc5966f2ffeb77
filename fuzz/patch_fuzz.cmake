# The patch reader and applier's fuzz target; included by fuzz/CMakeLists.txt.
add_executable(orvane_fuzz_patch ${CMAKE_CURRENT_LIST_DIR}/patch_fuzz.cc)
target_link_libraries(orvane_fuzz_patch PRIVATE orvane_pe_patcher orvane_pe_wire orvane_source
                      PkgConfig::BROTLIENC)
target_link_options(orvane_fuzz_patch PRIVATE -fsanitize=fuzzer)

# Each run applies a patch to a small old build on disk, so a run is slower than
# the framing reader's; new inputs go to a corpus in the build tree.
add_test(NAME fuzz_patch
         COMMAND orvane_fuzz_patch -max_total_time=${ORVANE_FUZZ_SECONDS} -timeout=20
                 -rss_limit_mb=2048 ${CMAKE_CURRENT_BINARY_DIR}/corpus/patch
                 ${CMAKE_CURRENT_LIST_DIR}/corpus/patch)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/corpus/patch)
